/*
 * Reads one frame through the formats library; why is written only when the frame is damaged, and
 * otherwise keeps what the caller had there.
 */
#include "monitor/model/read_frame.hpp"

namespace monitor::model {

formats::ReadAt read_frame(int fd, formats::Kind kind, long long k, std::vector<char>& bytes,
                           std::vector<std::int32_t>& samples, std::string& why) {
  formats::Damage damage;
  const formats::ReadAt r = formats::read_frame_at(fd, kind, k, bytes, samples, damage);
  if (r == formats::ReadAt::damaged) why = formats::describe(damage);
  return r;
}

}  // namespace monitor::model
