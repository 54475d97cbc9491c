// What the decoder fuzz targets share: a private working directory, the dump built from the
// fuzzer's bytes, standard output captured in memory, and the failure report.
//
// Input layout of the decoder targets: byte 0 is the control byte, the rest is the dump.
//   bits 0-1  flavour: 0 tolerant, 1 strict, 2 trigger-reporting, 3 check only (the differential
//             target runs all flavours, and check too when these bits are 3)
//   bit 2     pass the preamble with wait first (a dump needs 2048 lines for that)
//   bit 3     expand run lines (see expand below), so that whole frames fit in a small input
//   bits 4-7  index into check_lines: the line count handed to check
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "stream/decode.hpp"
#include "stream/dump.hpp"
#include "stream/frame.hpp"

namespace fuzz {

// The dump file, in the private working directory.
inline constexpr const char* dump_name = "kvz.dro";

// The largest dump that expansion builds: a frame of 11-byte lines and a third of the next one.
// Larger dumps would mostly slow the fuzzer down.
inline constexpr std::size_t max_dump = std::size_t{5} << 18;

struct Control {
  int flavour;    // 0 tolerant, 1 strict, 2 trigger-reporting, 3 check only
  bool preamble;  // call wait first
  bool expand;    // expand run lines
  int check_n;    // the n of check, from check_lines
};

// The line counts that bits 4-7 of the control byte choose for check.
inline constexpr int check_lines[16] = {
    0, 1, 2, 3, 5, 8, 16, 100, 2047, 2048, 2049, 5000, 100000, -1, -2147483647 - 1, 2147483647};

// The control byte of an input; an empty input gives all zeros.
Control control(const std::uint8_t* data, std::size_t size);

// On its first call: creates a private temporary directory (under $TMPDIR, else /dev/shm, else
// /tmp), makes it the working directory and points file descriptor 1 at an in-memory file; later
// calls do nothing. Called from each input rather than at start, so that a libFuzzer parent
// that only runs jobs keeps its working directory and its output (the job logs go there).
// Directories left behind by processes that died are removed.
void setup();

// Writes the dump bytes of an input (everything behind the control byte) to "kvz.dro",
// replacing the file. With expansion, every line that begins with '!' is a run line
// "!WORD COUNT [STEP [STYLE]]" (hexadecimal fields, blanks between them) and stands for COUNT
// data lines of the words WORD, WORD+STEP, ... (modulo 2^32; STEP defaults to 0x4000, the next
// address with the same sample). The low three bits of STYLE spell them: "0x%08x\n" (0),
// "0x%x\n" (1), "0x%08X\n" (2), "0x%08x\r\n" (3), "0x%X\n" (4), mixed (5: line by line
// padded, minimal, upper or a width in between, drawn from the other bits of STYLE),
// "0x%09x\n" (6), or widths cycling from the minimal one to eight, in either case (7).
// Other lines are copied as they are. Returns the size of the file.
std::size_t write_dump(const std::uint8_t* data, std::size_t size, bool expand);

// The bytes of the dump last written (valid until the next write_dump).
std::string_view dump_bytes();

// Opens "kvz.dro" with `in`.
void open_dump(stream::Dump& in);

// eat of flavour 0 (tolerant), 1 (strict) or 2 (trigger-reporting, which sets trigger).
inline int eat(int flavour, stream::Frame& frame, int& trigger, stream::Dump& in) {
  switch (flavour) {
    case 0:
      return stream::tolerant::eat(frame, in);
    case 1:
      return stream::strict::eat(frame, in);
    default:
      return stream::trigger::eat(frame, trigger, in);
  }
}

// How many bytes of the dump the reads of `in` have taken so far: where the next read starts, as
// ftell tells it for a stdio stream.
std::size_t position(const stream::Dump& in);

// Standard output since the last reset. Every call flushes stdout first.
class Output {
 public:
  // Empties the captured output.
  static void reset();
  // The current end of the captured output.
  static std::size_t mark();
  // The captured bytes from mark `from` to the current end; valid until the next call.
  static std::string_view since(std::size_t from);
};

// Prints "fuzz: MESSAGE" (printf-style) on standard error and aborts, so that libFuzzer keeps the
// input as a crash.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` for a failure message: at most `limit` bytes, other than printable ASCII as \xHH.
// The result lives in one of four static buffers, reused every fourth call.
const char* printable(std::string_view text, std::size_t limit = 200);

}  // namespace fuzz
