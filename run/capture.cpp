#include "run/capture.hpp"

#include <algorithm>
#include <cstring>

namespace run {

namespace {
constexpr std::string_view dump_line = "There are ";
}

Kept::Kept(std::size_t keep) : keep_(keep), ring_(keep) { head_.reserve(keep); }

void Kept::add(std::string_view bytes) {
  total_ += static_cast<long long>(bytes.size());
  if (head_.size() < keep_) head_.append(bytes.substr(0, keep_ - head_.size()));
  if (keep_ == 0) return;
  if (bytes.size() >= keep_) bytes = bytes.substr(bytes.size() - keep_);
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), keep_ - ring_pos_);
    std::memcpy(ring_.data() + ring_pos_, bytes.data(), n);
    ring_pos_ = (ring_pos_ + n) % keep_;
    bytes.remove_prefix(n);
  }
}

std::string Kept::tail() const {
  if (static_cast<std::size_t>(total_) < keep_) return std::string(ring_.data(), static_cast<std::size_t>(total_));
  std::string out(ring_.data() + ring_pos_, keep_ - ring_pos_);
  out.append(ring_.data(), ring_pos_);
  return out;
}

void DumpCounter::add(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n' || c == '\r') {
      at_start_ = true;
      matched_ = 0;
      escape_ = 0;
      continue;
    }
    if (!at_start_) continue;
    if (escape_ == 1) {
      escape_ = c == '[' ? 2 : 0;  // ESC and one byte, or the start of ESC [ ... FINAL
      continue;
    }
    if (escape_ == 2) {
      if (c >= 0x40 && c <= 0x7e) escape_ = 0;
      continue;
    }
    if (c == '\033' && matched_ == 0) {
      escape_ = 1;
      continue;
    }
    if (c == dump_line[matched_]) {
      if (++matched_ == dump_line.size()) {
        ++count_;
        at_start_ = false;
      }
    } else {
      at_start_ = false;
    }
  }
}

}  // namespace run
