#include "stream/decode.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "formats/names.hpp"
#include "stream/cpu.hpp"
#include "stream/groups.hpp"

namespace stream {

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ull;

// High bit of each byte set where the byte lies strictly between lo and hi; bytes below 0x80.
constexpr std::uint64_t bytes_between(std::uint64_t x, std::uint64_t lo, std::uint64_t hi) {
  constexpr std::uint64_t low7 = ones * 127;
  return (ones * (127 + hi) - (x & low7)) & ~x & ((x & low7) + ones * (127 - lo)) & (ones * 128);
}

// Eight hexadecimal digits in either case, the first in memory the most significant, converted
// at once. False when any of the eight bytes is not a hexadecimal digit.
inline bool hex8(std::uint64_t x, std::uint32_t& value) {
  if (x & (ones * 0x80)) return false;
  const std::uint64_t digit = bytes_between(x, '0' - 1, '9' + 1);
  const std::uint64_t letter = bytes_between(x | (ones * 0x20), 'a' - 1, 'f' + 1);
  if ((digit | letter) != ones * 0x80) return false;
  // Nibble values: the low four bits, plus 9 for letters (bit 6 set).
  x = (x & (ones * 0x0f)) + ((x >> 6) & ones) * 9;
  // Byte 0 holds the most significant digit: fold pairs, then quads, then the two halves.
  x = ((x << 4) | (x >> 8)) & 0x00ff00ff00ff00ffull;
  x = ((x << 8) | (x >> 16)) & 0x0000ffff0000ffffull;
  x = ((x << 16) | (x >> 32)) & 0xffffffffull;
  value = static_cast<std::uint32_t>(x);
  return true;
}

// The short data line at p: "0x", one to eight hexadecimal digits in either case, a line feed.
// " 0x%x" reads exactly those digits from it, so its word is theirs. Returns the length of the
// line (4 to 11) with word set, or 0 when the line at p is any other line or does not end
// within its first n bytes. 16 bytes at p must be loadable.
inline std::size_t short_word(const char* p, std::size_t n, std::uint32_t& word) {
  std::uint16_t prefix;
  std::memcpy(&prefix, p, 2);
  if (prefix != ('0' | 'x' << 8)) return 0;
  std::uint64_t x;
  std::memcpy(&x, p + 2, 8);
  // The first line feed among the eight bytes behind "0x": the lowest byte that is zero once
  // the line feeds are cleared (the borrow can only mark bytes above the first zero byte).
  const std::uint64_t cleared = x ^ (ones * '\n');
  const std::uint64_t zero = (cleared - ones) & ~cleared & (ones * 0x80);
  std::size_t digits = 8;
  if (zero != 0) {
    digits = static_cast<std::size_t>(__builtin_ctzll(zero)) / 8;
    if (digits == 0) return 0;
    // Behind the digits in memory order, with '0' in front of them.
    x = (x << (8 * (8 - digits))) | ((ones * '0') >> (8 * digits));
  } else if (p[10] != '\n') {
    return 0;
  }
  if (digits + 3 > n || !hex8(x, word)) return 0;
  return digits + 3;
}

// Everything the fast path does not take: the standard conversion itself, on the read as
// fgets would have left it in its buffer.
bool parse_word_exact(Line line, std::uint32_t& word) {
  char text[Dump::max_read + 1];
  std::memcpy(text, line.text, line.size);
  text[line.size] = '\0';
  unsigned int value = 0;
  if (std::sscanf(text, " 0x%x", &value) != 1) return false;
  word = value;
  return true;
}

}  // namespace

bool parse_word(Line line, std::uint32_t& word) {
  // A short data line, taken from a copy with room for the loads of short_word.
  if (line.size <= 11) {
    char text[16] = {};
    std::memcpy(text, line.text, line.size);
    if (short_word(text, line.size, word) == line.size) return true;
  }
  return parse_word_exact(line, word);
}

int wait(Dump& in) {
  for (int i = 0; i < preamble_lines; ++i) {
    in.read();
    if (in.eof()) return 0;
  }
  return 1;
}

namespace {

using groups::Assembly;
using groups::Tags;

const groups::Reader* choose() {
#ifdef PIXDAQ_WIDE512
  if (cpu::have_avx512()) return &groups::avx512;
#endif
#ifdef PIXDAQ_WIDE
  if (cpu::have_avx2()) return &groups::avx2;
#endif
#ifdef PIXDAQ_SSE4
  if (cpu::have_sse4()) return &groups::sse4;
#endif
  return nullptr;
}

// The group reader of this CPU, chosen once when the program starts.
const groups::Reader* const reader = choose();

}  // namespace

const groups::Reader* groups::chosen() { return reader; }

const char* decoder_path() { return reader != nullptr ? reader->name : "plain"; }

namespace {

// What one parsed word did to the frame being assembled.
enum class Step {
  go_on,     // placed or passed over as a repeat
  complete,  // it filled the last slot: eat gives 1
  broken,    // out of sequence, or a refused tag: eat gives 0
};

template <Tags tags>
int assemble(Frame& frame, int* trigger, Dump& in) {
  bool armed = true;
  Assembly a;
  const auto take = [&](std::uint32_t w) {
    const std::int32_t address = address_of(w);
    if constexpr (tags == Tags::report) {
      if (tag_of(w) == trigger_tag) a.triggered = true;
    }
    const int last = a.placed + 3 < frame_size ? a.placed + 3 : a.placed + 3 - frame_size;
    const int next = last == frame_size - 1 ? 0 : last + 1;
    if ((address != next && address != last) || (tags == Tags::refuse && tag_of(w) != 0)) [[unlikely]] {
      if (Report* const report = in.report()) report->out_of_sequence(a.line, last, address);
      return Step::broken;
    }
    if (address == next) {
      frame[static_cast<std::size_t>(a.placed)] = sample_of(w);
      if (++a.placed == frame_size) return Step::complete;
    }
    return Step::go_on;
  };
  const auto result_of = [](Step step) { return step == Step::complete ? 1 : 0; };
  const auto finish = [&](int result) {
    if constexpr (tags == Tags::report) *trigger = a.triggered ? 1 : 0;
    return result;
  };
  const groups::Reader* const groups = reader;
  for (;; ++a.line) {
    if (armed) {
      // Whole short data lines straight from the block, as long as they come.
      const char* const begin = in.data();
      const char* p = begin;
      const char* const end = begin + in.available();
      for (;;) {
        if (groups != nullptr) {
          p = groups->place[static_cast<std::size_t>(tags)](p, end, frame, a);
          if (a.placed == frame_size) {
            in.consume(static_cast<std::size_t>(p - begin));
            return finish(1);
          }
        }
        const std::size_t n = short_word(p, static_cast<std::size_t>(end - p), a.word);
        if (n == 0) break;
        p += n;
        if (const Step step = take(a.word); step != Step::go_on) {
          in.consume(static_cast<std::size_t>(p - begin));
          return finish(result_of(step));
        }
        ++a.line;
      }
      in.consume(static_cast<std::size_t>(p - begin));
    }
    const Line l = in.read();
    if (in.eof()) return finish(0);
    const char c = l.first();
    if (c == '0') {
      if (!armed) {
        armed = true;
      } else {
        parse_word(l, a.word);
        if (const Step step = take(a.word); step != Step::go_on) return finish(result_of(step));
      }
    } else if (c == '#') {
      armed = false;
    }
  }
}

}  // namespace

int findfirst(Dump& in) {
  bool armed = false;
  std::uint32_t word = 0;  // an unparsable line before any parsed word is no match
  for (int line = 0;; ++line) {
    if (armed) {
      // Whole short data lines straight from the block, as long as they come.
      const char* const begin = in.data();
      const char* p = begin;
      const char* const end = begin + in.available();
      if (reader != nullptr) p = reader->find(p, end, line, word);
      for (;;) {
        const std::size_t n = short_word(p, static_cast<std::size_t>(end - p), word);
        if (n == 0) break;
        p += n;
        if (address_of(word) == first_pixel) {
          in.consume(static_cast<std::size_t>(p - begin));
          if (Report* const report = in.report()) report->first_pixel(line);
          return 1;
        }
        ++line;
      }
      in.consume(static_cast<std::size_t>(p - begin));
    }
    const Line l = in.read();
    if (in.eof()) return 0;
    const char c = l.first();
    if (c == '0') {
      if (!armed) {
        armed = true;
      } else {
        parse_word(l, word);
        if (address_of(word) == first_pixel) {
          if (Report* const report = in.report()) report->first_pixel(line);
          return 1;
        }
      }
    } else if (c == '#') {
      armed = false;
    }
  }
}

int tolerant::eat(Frame& frame, Dump& in) { return assemble<Tags::keep>(frame, nullptr, in); }
int strict::eat(Frame& frame, Dump& in) { return assemble<Tags::refuse>(frame, nullptr, in); }
int trigger::eat(Frame& frame, int& trigger, Dump& in) { return assemble<Tags::report>(frame, &trigger, in); }

int check(int n, std::FILE* out) {
  Dump in;
  if (!in.open(formats::names::dump)) return 0;  // errno tells why
  // check starts armed: every data word before the first header line is checked too.
  bool armed = true;
  std::uint32_t previous = 0;
  int errors = 0;
  int parsed = 0;
  for (int line = 0; line < n; ++line) {
    const Line l = in.read();
    if (in.eof()) break;
    const char c = l.first();
    if (c == '0') {
      if (!armed) {
        armed = true;
      } else {
        std::uint32_t word = previous;
        parse_word(l, word);
        ++parsed;
        if (word != previous + 1 && word != previous) {
          std::fprintf(out, "error at %d data is %x vs %x \n", line, previous, word);
          ++errors;
        }
        previous = word;
      }
    } else if (c == '#') {
      armed = false;
    }
  }
  in.close();
  std::fprintf(out, "there are %d errors in %d lines\n", errors, parsed);
  return 1;
}

}  // namespace stream
