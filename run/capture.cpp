/*
 * Keeps both ends of a byte stream in fixed memory and counts dumps from the text a program
 * prints. Kept fills its head once and then turns a ring for the tail. DumpCounter runs the bytes
 * past two matchers that search anywhere and one that looks only at line starts; they meet in
 * in_hand_. All state outlives a call to add, so a chunk may end at any byte.
 */
#include "run/capture.hpp"

#include <algorithm>
#include <cstring>

namespace run {

namespace {
constexpr std::string_view dump_line = "There are ";
constexpr std::string_view first_pixel_line = "I find first pixel in ";
constexpr std::string_view no_first_pixel_line = "Data received in kvz.dro is wrong";
}  // namespace

Kept::Kept(std::size_t keep) : keep_(keep), ring_(keep) { head_.reserve(keep); }

void Kept::add(std::string_view bytes) {
  total_ += static_cast<long long>(bytes.size());
  if (head_.size() < keep_) head_.append(bytes.substr(0, keep_ - head_.size()));
  if (keep_ == 0) return;
  // Older bytes of a long chunk would be overwritten anyway; with keep_ 4, ten bytes shrink to
  // their last four.
  if (bytes.size() >= keep_) bytes = bytes.substr(bytes.size() - keep_);
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), keep_ - ring_pos_);
    std::memcpy(ring_.data() + ring_pos_, bytes.data(), n);
    ring_pos_ = (ring_pos_ + n) % keep_;
    bytes.remove_prefix(n);
  }
}

std::string Kept::tail() const {
  if (static_cast<std::size_t>(total_) < keep_)
    return std::string(ring_.data(), static_cast<std::size_t>(total_));
  // Added byte by byte with keep_ 4, abcdef leaves efcd and ring_pos_ 2: cd comes out, then ef.
  std::string out(ring_.data() + ring_pos_, keep_ - ring_pos_);
  out.append(ring_.data(), ring_pos_);
  return out;
}

DumpCounter::Needle::Needle(std::string_view t) : text(t) {
  for (std::size_t i = 1, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != text[k]) k = fallback[k - 1];
    if (text[i] == text[k]) ++k;
    fallback[i] = k;
  }
}

bool DumpCounter::Needle::step(char c) {
  while (matched > 0 && text[matched] != c) matched = fallback[matched - 1];
  if (text[matched] == c) ++matched;
  if (matched < text.size()) return false;
  // Keeps matched below text.size(), so the next step reads inside the text.
  matched = fallback[matched - 1];
  return true;
}

DumpCounter::DumpCounter() : first_pixel_(first_pixel_line), no_first_pixel_(no_first_pixel_line) {}

void DumpCounter::add(std::string_view bytes) {
  for (const char c : bytes) {
    if (first_pixel_.step(c) || no_first_pixel_.step(c)) in_hand_ = true;
    if (c == '\n' || c == '\r') {
      at_start_ = true;
      matched_ = 0;
      escape_ = 0;
      continue;
    }
    if (!at_start_) continue;
    if (matched_ == 0 && (escape_ != 0 || c == '\x1b')) {
      // ESC [ parameters and intermediates, then one final byte; ESC and any other byte.
      const auto u = static_cast<unsigned char>(c);
      if (escape_ == 0)
        escape_ = 1;
      else if (escape_ == 1)
        escape_ = c == '[' ? 2 : 0;
      else if (u >= 0x40 && u <= 0x7e)
        escape_ = 0;
      else if (u < 0x20 || u > 0x3f)
        at_start_ = false;
      continue;
    }
    if (c == dump_line[matched_]) {
      if (++matched_ == dump_line.size()) {
        ++count_;
        // The dump just counted must not be added again by count().
        in_hand_ = false;
        at_start_ = false;
      }
    } else {
      at_start_ = false;
    }
  }
}

}  // namespace run
