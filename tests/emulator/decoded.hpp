// Working directories on the emulated card, and its dumps as the stream decoder sees them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stream/decode.hpp"
#include "stream/dump.hpp"
#include "stream/frame.hpp"
#include "support/workdir.hpp"

namespace emutest {

enum class Flavour { tolerant, strict, trigger };

// One burst: the frames that eat gave before it failed, and which of them reported the
// trigger tag (trigger flavour only).
struct Burst {
  int frames = 0;
  std::vector<int> triggered;
  bool operator==(const Burst&) const = default;
};

struct Decoded {
  bool synchronised = false;  // the first findfirst found a first pixel
  std::vector<Burst> bursts;
  std::vector<std::unique_ptr<stream::Frame>> frames;  // every frame eat gave, in order
  std::vector<int> lengths() const {
    std::vector<int> out;
    for (const Burst& b : bursts) out.push_back(b.frames);
    return out;
  }
};

// Reads a dump the way the recorders do: wait, findfirst, then eat until it fails and
// findfirst again, until findfirst finds nothing more.
inline Decoded decode(const std::filesystem::path& path, Flavour flavour = Flavour::tolerant) {
  Decoded d;
  stream::Dump in;
  if (!in.open(path.c_str())) {
    ADD_FAILURE() << "cannot open " << path;
    return d;
  }
  stream::wait(in);
  d.synchronised = stream::findfirst(in) != 0;
  if (!d.synchronised) return d;
  do {
    Burst b;
    for (;;) {
      auto frame = std::make_unique<stream::Frame>();
      int trigger = 0;
      const int r = flavour == Flavour::tolerant ? stream::tolerant::eat(*frame, in)
                    : flavour == Flavour::strict ? stream::strict::eat(*frame, in)
                                                 : stream::trigger::eat(*frame, trigger, in);
      if (r != 1) break;
      if (trigger != 0) b.triggered.push_back(b.frames);
      ++b.frames;
      d.frames.push_back(std::move(frame));
    }
    d.bursts.push_back(std::move(b));
  } while (stream::findfirst(in) != 0);
  return d;
}

// A working directory with the given settings; acquire() runs "./rorc_receive -k kvz.dro".
class Card : public support::Workdir {
 public:
  explicit Card(std::string_view settings) : support::Workdir(settings.empty() ? "# defaults\n" : settings) {}
  support::Result command(const std::vector<std::string>& argv) const {
    return support::run_in(path(), argv);
  }
  void acquire() const {
    const support::Result r = command({"./rorc_receive", "-k", "kvz.dro"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "");
  }
  void pick(int channel) const {
    const support::Result r = command({"./lanepick", std::to_string(channel)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::filesystem::path dump() const { return path() / "kvz.dro"; }
  std::string dump_text() const { return read("kvz.dro"); }
};

// The lines of text, each without its line feed (a last line without one included).
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return out;
}

}  // namespace emutest
