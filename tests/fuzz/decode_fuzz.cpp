// fuzz_decode: the dump decoder on arbitrary dumps, called as a recorder calls it: wait (when the
// control byte asks for it), findfirst, then eat until it gives 0 and findfirst again, until the
// dump is used up; or check alone. Besides the sanitizers it checks what holds for every dump:
// results, messages with their line indexes and values, where each call leaves the stream, the
// slots that eat fills, the sample range of the strict flavour, the trigger flag, and that the
// end of the file stays the end.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "acquisition/console.hpp"
#include "harness.hpp"
#include "reads.hpp"
#include "stream/decode.hpp"
#include "stream/dump.hpp"
#include "stream/frame.hpp"

namespace {

using fuzz::fail;
using fuzz::Output;
using fuzz::printable;

// Never a sample: marks the slots that no eat has written.
constexpr std::int32_t unwritten = INT32_MIN;
// eat calls per input whose frame is checked slot by slot (each starts on a cleared frame), and
// of those the calls after which all untouched slots are compared at once.
constexpr int checked_frames = 64;
constexpr int untouched_checks = 4;

stream::Dump in(nullptr, &acquisition::console());
stream::Frame frame;
// Slots of frame from 0 that may hold samples; all behind them hold `unwritten`.
int dirty = stream::frame_size;
const stream::Frame clear_frame = [] {
  stream::Frame f;
  f.fill(unwritten);
  return f;
}();

struct Call {
  std::string_view dump;
  int flavour;
  int frames_checked;
};

// `text` as a C string in buffer (of n bytes); longer texts fail, as no message is that long.
const char* terminated(std::string_view text, char* buffer, std::size_t n) {
  if (text.size() >= n) fail("a message of %zu bytes: \"%s\"", text.size(), printable(text));
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return buffer;
}

// The text of the read that begins at pos.
std::string_view read_at(std::string_view dump, std::size_t pos) {
  bool at_end = false;
  return dump.substr(pos, fuzz::read_end(dump, pos, at_end) - pos);
}

// True when every slot from `from` on holds `unwritten`.
bool untouched_behind(int from) {
  const std::size_t rest = sizeof frame - sizeof frame[0] * static_cast<std::size_t>(from);
  return std::memcmp(frame.data() + from, clear_frame.data() + from, rest) == 0;
}

// A call that met the end of the file: nothing printed, the whole dump read.
void expect_end(const Call& c, const char* what, std::string_view out) {
  if (!in.eof()) fail("%s gave 0 without the end indicator and printed \"%s\"", what, printable(out));
  if (!out.empty()) fail("%s printed \"%s\" at the end of the file", what, printable(out));
  if (fuzz::position(in) != c.dump.size())
    fail("%s at the end stands at %zu of %zu", what, fuzz::position(in), c.dump.size());
}

// The reads of a call that returned without meeting the end; its last read is the line that
// ended it.
fuzz::Reads reads_of(const Call& c, const char* what, std::size_t from) {
  if (in.eof()) fail("%s returned with the end indicator set", what);
  const std::size_t to = fuzz::position(in);
  fuzz::Reads r;
  if (!fuzz::reads_between(c.dump, from, to, r) || r.count == 0)
    fail("%s left the stream at %zu, no read boundary behind %zu", what, to, from);
  return r;
}

int call_wait(const Call& c) {
  const std::size_t from = fuzz::position(in);
  const std::size_t mark = Output::mark();
  const int r = stream::wait(in);
  const std::string_view out = Output::since(mark);
  if (r == 0) {
    expect_end(c, "wait", out);
  } else {
    if (r != 1) fail("wait gave %d", r);
    if (!out.empty()) fail("wait printed \"%s\"", printable(out));
    const fuzz::Reads reads = reads_of(c, "wait", from);
    if (reads.count != stream::preamble_lines) fail("wait gave 1 after %d reads", reads.count);
  }
  return r;
}

int call_findfirst(const Call& c) {
  const std::size_t from = fuzz::position(in);
  const std::size_t mark = Output::mark();
  const int r = stream::findfirst(in);
  const std::string_view out = Output::since(mark);
  if (r == 0) {
    expect_end(c, "findfirst", out);
    return 0;
  }
  if (r != 1) fail("findfirst gave %d", r);
  const fuzz::Reads reads = reads_of(c, "findfirst", from);
  char expected[64];
  std::snprintf(expected, sizeof expected, "I find first pixel in %d line\n", reads.count - 1);
  if (out != expected) fail("findfirst printed \"%s\", not \"%s\"", printable(out), printable(expected));
  const std::string_view line = read_at(c.dump, reads.last);
  std::uint32_t word = 0;
  if (line[0] != '0' || !fuzz::scan_word(line, word) || stream::address_of(word) != stream::first_pixel)
    fail("findfirst stopped behind \"%s\", no word of the first pixel", printable(line));
  return 1;
}

int call_eat(Call& c) {
  const bool check_frame = c.frames_checked < checked_frames;
  if (check_frame) {
    // Only the leading slots that the last checked call wrote need clearing again.
    std::fill(frame.begin(), frame.begin() + dirty, unwritten);
    ++c.frames_checked;
  }
  dirty = stream::frame_size;
  const std::size_t from = fuzz::position(in);
  const std::size_t mark = Output::mark();
  int trigger = 5;  // whatever the caller had in it
  const int r = fuzz::eat(c.flavour, frame, trigger, in);
  const std::string_view out = Output::since(mark);
  if (c.flavour == 2 && trigger != 0 && trigger != 1) fail("eat left the trigger flag at %d", trigger);

  // The slots this call placed: the frame when it is complete, else those up to the last address.
  int placed = stream::frame_size;
  if (r == 0 && !in.eof()) {
    // An error: the message names the line that ended the call, the last address and its address.
    const fuzz::Reads reads = reads_of(c, "eat", from);
    int index = 0, end = 0;
    unsigned last = 0, address = 0;
    char message[128];
    if (std::sscanf(terminated(out, message, sizeof message), "error at %d data is %x vs %x \n%n", &index,
                    &last, &address, &end) != 3 ||
        static_cast<std::size_t>(end) != out.size())
      fail("eat gave 0 before the end and printed \"%s\"", printable(out));
    char expected[80];
    std::snprintf(expected, sizeof expected, "error at %d data is %x vs %x \n", index, last, address);
    if (out != expected)
      fail("eat printed \"%s\", not in the form \"%s\"", printable(out), printable(expected));
    if (index != reads.count - 1)
      fail("eat failed at line %d after %d reads: \"%s\"", index, reads.count, printable(out));
    if (last >= static_cast<unsigned>(stream::frame_size)) fail("eat's last address %x is no pixel", last);
    const std::string_view line = read_at(c.dump, reads.last);
    std::uint32_t word = 0;
    if (line[0] != '0' || !fuzz::scan_word(line, word))
      fail("eat failed on \"%s\", no data word", printable(line));
    if (static_cast<unsigned>(stream::address_of(word)) != address)
      fail("eat failed on \"%s\" but names the address %x", printable(line), address);
    const unsigned next = last + 1 == static_cast<unsigned>(stream::frame_size) ? 0 : last + 1;
    const bool in_sequence = address == last || address == next;
    if (in_sequence && !(c.flavour == 1 && stream::tag_of(word) != 0))
      fail("eat refused \"%s\" that follows the address %x", printable(line), last);
    placed = static_cast<int>((last + stream::frame_size - stream::first_pixel) % stream::frame_size);
  } else if (r == 0) {
    expect_end(c, "eat", out);
    placed = -1;  // unknown: the end may come anywhere
  } else {
    if (r != 1) fail("eat gave %d", r);
    if (!out.empty()) fail("eat completed a frame and printed \"%s\"", printable(out));
    const fuzz::Reads reads = reads_of(c, "eat", from);
    const std::string_view line = read_at(c.dump, reads.last);
    std::uint32_t word = 0;
    if (line[0] != '0' || !fuzz::scan_word(line, word) || stream::address_of(word) != stream::first_pixel)
      fail("eat completed a frame behind \"%s\", no word of the first pixel", printable(line));
    if (reads.count < stream::frame_size) fail("eat completed a frame in %d reads", reads.count);
  }

  if (check_frame) {
    // The placed slots come first and hold samples; the others are untouched.
    int written = 0;
    while (written < stream::frame_size && frame[static_cast<std::size_t>(written)] != unwritten) ++written;
    // Every slot behind them: for the first calls at once, for later ones at the end of the input.
    if (c.frames_checked <= untouched_checks && !untouched_behind(written))
      fail("eat wrote slots behind slot %d, which it left untouched", written);
    if (placed >= 0 && written != placed)
      fail("eat (result %d) placed %d slots, its message says %d", r, written, placed);
    dirty = written;
    const std::int32_t low = c.flavour == 1 ? 0 : -8192;
    const std::int32_t high = c.flavour == 1 ? 4095 : 8191;
    for (int s = 0; s < written; ++s) {
      const std::int32_t v = frame[static_cast<std::size_t>(s)];
      if (v < low || v > high) fail("eat (flavour %d) stored %" PRId32 " in slot %d", c.flavour, v, s);
    }
  }
  return r;
}

void run_check(int n) {
  const std::size_t mark = Output::mark();
  const int r = stream::check(n, stdout);
  const std::string_view out = Output::since(mark);
  if (r != 1) fail("check gave %d", r);
  // Error lines with rising line indexes below n, then the report with their count.
  std::size_t at = 0;
  int errors = 0, previous = -1;
  for (;;) {
    const std::size_t lf = out.find('\n', at);
    if (lf == std::string_view::npos)
      fail("check's output ends without its report: \"%s\"", printable(out.substr(at)));
    const std::string_view text = out.substr(at, lf + 1 - at);
    char line[128];
    terminated(text, line, sizeof line);
    int index = 0, end = 0, parsed = 0, count = 0;
    unsigned before = 0, word = 0;
    if (std::sscanf(line, "error at %d data is %x vs %x \n%n", &index, &before, &word, &end) == 3 &&
        static_cast<std::size_t>(end) == text.size()) {
      if (index <= previous || index >= n)
        fail("check reported line %d after line %d, n %d", index, previous, n);
      if (word == before || word == before + 1u) fail("check reported \"%s\"", printable(text));
      previous = index;
      ++errors;
    } else if (std::sscanf(line, "there are %d errors in %d lines\n%n", &count, &parsed, &end) == 2 &&
               static_cast<std::size_t>(end) == text.size()) {
      if (count != errors) fail("check reported %d errors after %d error lines", count, errors);
      if (parsed < errors || (n <= 0 && parsed != 0))
        fail("check reported \"%s\" with n %d", printable(text), n);
      if (lf + 1 != out.size())
        fail("check printed more after its report: \"%s\"", printable(out.substr(lf + 1)));
      return;
    } else {
      fail("check printed \"%s\"", printable(text));
    }
    at = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::setup();
  const fuzz::Control k = fuzz::control(data, size);
  fuzz::write_dump(data, size, k.expand);
  Output::reset();
  if (k.flavour == 3) {
    run_check(k.check_n);
    return 0;
  }
  fuzz::open_dump(in);
  Call c{fuzz::dump_bytes(), k.flavour, 0};
  if (k.preamble) call_wait(c);
  // The recorder's loop: frames until eat gives 0, then the next first pixel, until the end.
  for (int found = call_findfirst(c); found != 0;) {
    if (call_eat(c) == 0) found = call_findfirst(c);
  }
  // The end of the file stays the end for every operation.
  if (call_wait(c) != 0 || call_findfirst(c) != 0 || call_eat(c) != 0) fail("a call after the end gave 1");
  if (dirty < stream::frame_size && !untouched_behind(dirty))
    fail("an eat wrote slots behind slot %d", dirty);
  in.close();
  return 0;
}
