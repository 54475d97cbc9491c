/*
 * Decodes text dumps of pixel words into frames, subtracts frames and writes them out, keeping no
 * state between calls but the position of the FILE it is handed. A caller runs wait, then
 * findfirst, then eat repeatedly on one stream: findfirst stops behind a word of address 3, and
 * eat takes up at address 4 and ends on address 3 again, so the next eat can follow directly. The
 * public eat functions share one loop and differ in how they treat the tag bits. check stands
 * apart and opens its own file.
 */
#include "bench/literal/literal.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace literal {

namespace {

constexpr int frame_size = stream::frame_size;

// One read as the decoder takes it: at most 99 characters, then the end-of-file test. False
// when the read met the end of the file (or failed, so that every loop still ends).
bool next_line(char (&line)[100], std::FILE* in) {
  if (std::fgets(line, sizeof line, in) == nullptr) return false;
  return !std::feof(in);
}

// Only report writes through the trigger pointer, so the other two may pass null.
enum Flavour { keep, refuse, report };

int eat(stream::Frame& frame, int* trigger, std::FILE* in, Flavour flavour) {
  char line[100];
  int index = 0;
  int armed = 1;
  int last = 3;
  int placed = 0;
  unsigned int word = 3u << 14;
  if (flavour == report) *trigger = 0;
  for (;;) {
    if (!next_line(line, in)) return 0;
    if (line[0] == '0') {
      // A '#' line clears armed, and the next '0' line only sets it again: its word is skipped.
      if (armed == 0) {
        armed = 1;
      } else {
        std::sscanf(line, " 0x%x", &word);
        const int address = static_cast<int>(word) >> 14;
        // The sample is the low 14 bits with bit 13 as the sign, tag bits 12 and 13 included:
        // 0x3fff gives -1 and 0x1005 gives 4101.
        const int sample = static_cast<int>(word << 18) >> 18;
        const unsigned int tag = (word >> 12) & 3u;
        if (flavour == report && tag == 1u) *trigger = 1;
        const int next = (last + 1) % frame_size;
        if (address != next && address != last) {
          std::printf("error at %d data is %x vs %x \n", index, static_cast<unsigned int>(last),
                      static_cast<unsigned int>(address));
          return 0;
        }
        if (flavour == refuse && tag != 0u) {
          std::printf("error at %d data is %x vs %x \n", index, static_cast<unsigned int>(last),
                      static_cast<unsigned int>(address));
          return 0;
        }
        // A repeated address passes the test above but is not stored, so the first sample of equal
        // addresses wins and placed counts each slot once.
        if (address == next) {
          // Address 4 goes to slot 0 (84480 % 84480) and address 3, the last of the round, to slot
          // 84479.
          frame[static_cast<std::size_t>((address + 84476) % frame_size)] = sample;
          placed = placed + 1;
        }
        last = address;
      }
    }
    if (line[0] == '#') armed = 0;
    index = index + 1;
    if (placed == frame_size) return 1;
  }
}

// The low 16 bits of a sample, low byte first, in one two-byte write.
void put16(std::int32_t sample, std::FILE* out) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(sample & 0xff),
                                  static_cast<unsigned char>((sample >> 8) & 0xff)};
  std::fwrite(bytes, 1, 2, out);
}

}  // namespace

int wait(std::FILE* in) {
  char line[100];
  for (int i = 0; i < stream::preamble_lines; i++) {
    if (!next_line(line, in)) return 0;
  }
  return 1;
}

int findfirst(std::FILE* in) {
  char line[100];
  int index = 0;
  // Starts unarmed, unlike eat: the first '0' line after the call is passed over even when its
  // address is 3.
  int armed = 0;
  unsigned int word = 0;
  for (;;) {
    if (!next_line(line, in)) return 0;
    if (line[0] == '0') {
      if (armed == 0) {
        armed = 1;
      } else {
        std::sscanf(line, " 0x%x", &word);
        if ((static_cast<int>(word) >> 14) == 3) {
          std::printf("I find first pixel in %d line\n", index);
          return 1;
        }
      }
    }
    if (line[0] == '#') armed = 0;
    index = index + 1;
  }
}

int check(int n) {
  std::FILE* in = std::fopen("kvz.dro", "r");
  if (in == nullptr) {
    std::fprintf(stderr, "check: cannot open kvz.dro: %s\n", std::strerror(errno));
    return 0;
  }
  char line[100];
  int armed = 1;
  unsigned int previous = 0;
  int errors = 0;
  int parsed = 0;
  for (int index = 0; index < n; index++) {
    if (!next_line(line, in)) break;
    if (line[0] == '0') {
      if (armed == 0) {
        armed = 1;
      } else {
        unsigned int word = previous;
        std::sscanf(line, " 0x%x", &word);
        parsed = parsed + 1;
        // A repeat of the previous word is accepted too. Counting goes on from the new word after
        // an error, so one gap costs one error: 0, 1, 4, 5 fails only at 4.
        if (word != previous + 1u && word != previous) {
          std::printf("error at %d data is %x vs %x \n", index, previous, word);
          errors = errors + 1;
        }
        previous = word;
      }
    }
    if (line[0] == '#') armed = 0;
  }
  std::fclose(in);
  std::printf("there are %d errors in %d lines\n", errors, parsed);
  return 1;
}

int tolerant::eat(stream::Frame& frame, std::FILE* in) { return literal::eat(frame, nullptr, in, keep); }
int strict::eat(stream::Frame& frame, std::FILE* in) { return literal::eat(frame, nullptr, in, refuse); }
int trigger::eat(stream::Frame& frame, int& trigger, std::FILE* in) {
  return literal::eat(frame, &trigger, in, report);
}

int push(const stream::Frame& frame, std::FILE* out) {
  std::fprintf(out, "marker\n");
  for (int s = 0; s < frame_size; s++) {
    // Going through 32 bits keeps a negative sample at eight digits: -1 is written as 0xffffffff
    // even where long has 64 bits.
    std::fprintf(out, "0x%08lx\n",
                 static_cast<unsigned long>(static_cast<std::uint32_t>(frame[static_cast<std::size_t>(s)])));
  }
  return 1;
}

int sparse::pushs(const stream::Frame& frame, std::FILE* out) {
  for (int s = 0; s < frame_size; s++) {
    if (s % 10 == 0 || s % 10 == 1) put16(frame[static_cast<std::size_t>(s)], out);
  }
  return 1;
}

int dense::pushs(const stream::Frame& frame, std::FILE* out) {
  for (int s = 0; s < frame_size; s++) put16(frame[static_cast<std::size_t>(s)], out);
  return 1;
}

int copy(const stream::Frame& source, stream::Frame& target) {
  for (int s = 0; s < frame_size; s++)
    target[static_cast<std::size_t>(s)] = source[static_cast<std::size_t>(s)];
  return 1;
}

int plain::cut(const stream::Frame& previous, const stream::Frame& current, stream::Frame& difference) {
  for (int s = 0; s < frame_size; s++) {
    const auto i = static_cast<std::size_t>(s);
    difference[i] = previous[i] - current[i];
  }
  return 1;
}

int clamped::cut(const stream::Frame& previous, const stream::Frame& current, stream::Frame& difference) {
  for (int s = 0; s < frame_size; s++) {
    const auto i = static_cast<std::size_t>(s);
    // Masking to 12 bits drops the tags and the sign extension before the comparison. Previous
    // 0x0120 and current 0x1100 give 0x1020; previous 0x0100 and current 0x1120 give the tag
    // 0x1000 alone.
    const unsigned int p = static_cast<unsigned int>(previous[i]) & 0xfffu;
    const unsigned int q = static_cast<unsigned int>(current[i]) & 0xfffu;
    const unsigned int t = static_cast<unsigned int>(current[i]) & 0x3000u;
    difference[i] = static_cast<std::int32_t>(p > q ? p - q + t : t);
  }
  return 1;
}

}  // namespace literal
