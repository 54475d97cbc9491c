/*
 * Feeds a frame file into its accumulated physics one frame at a time and keeps the last frame
 * added. The physics' own frame count is the place to resume, so each accumulate call goes on
 * where the one before stopped.
 */
#include "monitor/model/views.hpp"

#include <algorithm>

#include "formats/layout.hpp"
#include "monitor/model/read_frame.hpp"

namespace monitor::model {

void Growth::observe(long long new_size, double now, double age) {
  if (!size || new_size < *size) {
    // First look, or a new run in the file: it grew when it was last modified.
    size = new_size;
    grew = now - age;
    longest_gap = 0;
    return;
  }
  // A pause counts once growth ends it: growth seen at 10 and next at 14 gives a gap of 4. An
  // unchanged size alters nothing.
  if (new_size > *size) {
    longest_gap = std::max(longest_gap, now - grew);
    grew = now;
    size = new_size;
  }
}

FileViews::FileViews(formats::Kind kind, analysis::SampleRule rule) : kind_(kind), physics_(kind, rule) {
  latest_.reserve(static_cast<std::size_t>(formats::samples_per_frame(kind)));
}

bool FileViews::read(int fd, long long k, std::vector<std::int32_t>& samples, std::string& why) {
  switch (read_frame(fd, kind_, k, bytes_, samples, why)) {
    case formats::ReadAt::frame:
      return true;
    case formats::ReadAt::changed:
      why = "the file changed";
      return false;
    case formats::ReadAt::damaged:
      return false;
  }
  return false;
}

long long FileViews::accumulate(
    int fd, long long whole, long long budget, std::chrono::steady_clock::time_point until,
    const std::function<void(long long, const std::vector<std::int32_t>&)>& on_frame, std::string& why) {
  const auto per_frame = static_cast<long long>(formats::frame_bytes(kind_));
  if (damaged_at_) whole = std::min(whole, *damaged_at_);
  long long read = 0;
  // The first frame ignores the clock, so a call with budget for a frame tries one if any is left.
  while (physics_.frames() < whole && read + per_frame <= budget &&
         (read == 0 || std::chrono::steady_clock::now() < until)) {
    const long long k = physics_.frames();
    const formats::ReadAt r = read_frame(fd, kind_, k, bytes_, samples_, why);
    read += per_frame;
    // Nothing is marked here, so the next call tries the same frame again.
    if (r == formats::ReadAt::changed) break;
    if (r == formats::ReadAt::damaged) {
      damaged_at_ = k;
      break;
    }
    physics_.add(samples_);
    // The swap hands the old buffer back for the next read without copying samples.
    latest_.swap(samples_);
    latest_frame_ = k;
    if (on_frame) on_frame(k, latest_);
  }
  return read;
}

}  // namespace monitor::model
