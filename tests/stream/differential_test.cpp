// The stream library's decoder and writers against the literal baseline, on dumps with the
// faults that real links produce mixed into long runs of good frames: both must return the
// same results, print the same messages, fill the same slots and write the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "acquisition/console.hpp"
#include "bench/dumpgen.hpp"
#include "bench/literal/literal.hpp"
#include "emulator/spelling.hpp"
#include "stream/cds.hpp"
#include "stream/decode.hpp"
#include "stream/encode.hpp"
#include "support/workdir.hpp"

namespace {

using stream::Frame;
using support::read_file;
using support::write_file;

enum class Flavour { tolerant, strict, trigger };

// A hash of the first `slots` slots of frame.
std::uint64_t hash(const Frame& frame, std::size_t slots) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t s = 0; s < slots; ++s) h = (h ^ static_cast<std::uint32_t>(frame[s])) * 1099511628211ull;
  return h;
}

// What a decoding session left behind: every result, trigger flag and frame, and the messages.
struct Trace {
  std::vector<std::uint64_t> steps;
  std::string out;
};

// Drives a decoder the way the recorders do: wait, findfirst, eat until it fails, findfirst
// again, until findfirst finds nothing; then one more eat and findfirst, which must give 0.
// After each eat it takes the first `slots` slots of the frame into the trace.
template <class In, class Wait, class Find, class Eat>
Trace session(In& in, std::size_t slots, Wait wait, Find find, Eat eat) {
  Trace t;
  Frame frame;
  frame.fill(0x5a5a5a5a);
  testing::internal::CaptureStdout();
  t.steps.push_back(static_cast<std::uint64_t>(wait(in)));
  // A bound that no test dump reaches, in case a decoder stopped moving on.
  int bursts = 0;
  for (; find(in) != 0 && bursts < 2000000; ++bursts) {
    t.steps.push_back(7);
    for (;;) {
      int trigger = 99;
      const int r = eat(frame, trigger, in);
      t.steps.push_back(static_cast<std::uint64_t>(r) * 1000 + static_cast<std::uint64_t>(trigger));
      t.steps.push_back(hash(frame, slots));
      if (r != 1) break;
    }
  }
  EXPECT_LT(bursts, 2000000) << "findfirst kept finding first pixels";
  int trigger = 99;
  t.steps.push_back(static_cast<std::uint64_t>(eat(frame, trigger, in)));
  t.steps.push_back(static_cast<std::uint64_t>(find(in)));
  std::fflush(stdout);
  t.out = testing::internal::GetCapturedStdout();
  return t;
}

Trace with_stream(const std::filesystem::path& path, Flavour flavour, std::size_t slots) {
  stream::Dump in(nullptr, &acquisition::console());
  EXPECT_TRUE(in.open(path.c_str()));
  return session(
      in, slots, [](stream::Dump& d) { return stream::wait(d); },
      [](stream::Dump& d) { return stream::findfirst(d); },
      [flavour](Frame& f, int& trigger, stream::Dump& d) {
        switch (flavour) {
          case Flavour::tolerant:
            return stream::tolerant::eat(f, d);
          case Flavour::strict:
            return stream::strict::eat(f, d);
          case Flavour::trigger:
            return stream::trigger::eat(f, trigger, d);
        }
        return -1;
      });
}

Trace with_literal(const std::filesystem::path& path, Flavour flavour, std::size_t slots) {
  std::FILE* in = std::fopen(path.c_str(), "r");
  EXPECT_NE(in, nullptr);
  Trace t = session(
      in, slots, [](std::FILE* f) { return literal::wait(f); },
      [](std::FILE* f) { return literal::findfirst(f); },
      [flavour](Frame& f, int& trigger, std::FILE* file) {
        switch (flavour) {
          case Flavour::tolerant:
            return literal::tolerant::eat(f, file);
          case Flavour::strict:
            return literal::strict::eat(f, file);
          case Flavour::trigger:
            return literal::trigger::eat(f, trigger, file);
        }
        return -1;
      });
  std::fclose(in);
  return t;
}

// A dump of `frames` frames in which each line is replaced by a fault with probability rate.
// Healthy lines are spelled as `spelling` says (mixed: each line its own width and case).
std::string faulty_dump(std::mt19937& rng, int frames, double rate,
                        bench::Spelling spelling = bench::Spelling::padded) {
  std::uint32_t pick = static_cast<std::uint32_t>(rng());
  std::string s;
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> any(0, 1 << 30);
  char line[256];
  const int preamble = unit(rng) < 0.1 ? 2040 + any(rng) % 16 : stream::preamble_lines;
  for (int i = 0; i < preamble; ++i) s += i % 7 == 0 ? "# status\n" : "0x00000001\n";
  std::uint32_t noise = static_cast<std::uint32_t>(any(rng));
  const long long words = static_cast<long long>(frames) * stream::frame_size + any(rng) % 5000;
  long long address = any(rng) % 8;
  for (long long w = 0; w < words; ++w) {
    auto word = static_cast<std::uint32_t>(address << 14) | bench::pixel_sample(noise);
    address = (address + 1) % stream::frame_size;
    if (w % 4096 == 0) s += "# page\n0xa0000000\n";
    if (unit(rng) >= rate) {
      bench::append_word(s, word, spelling, pick);
      continue;
    }
    const std::string pad(static_cast<std::size_t>(90 + any(rng) % 20), 'z');
    switch (any(rng) % 20) {
      case 0:
        std::snprintf(line, sizeof line, "0x%08x\n0x%08x\n", word, word ^ 0x155u);
        break;  // repeat
      case 1:
        address = (address + 1 + any(rng) % 3) % stream::frame_size;
        continue;  // lost words
      case 2:
        std::snprintf(line, sizeof line, "0x%08x\n",
                      word | static_cast<std::uint32_t>(any(rng) % 3 + 1) << 12);
        break;
      case 3:
        std::snprintf(line, sizeof line, "0x%08X\n", word);
        break;
      case 4:
        std::snprintf(line, sizeof line, "0x%x\n", word);
        break;
      case 5:
        std::snprintf(line, sizeof line, "#header\n0x%08x\n", word);
        break;
      case 6:
        std::snprintf(line, sizeof line, "\n 0x%08x\nx\n0x%08x\n", word, word);
        break;
      case 7:
        std::snprintf(line, sizeof line, "0x%08x\n%s\n", word, any(rng) % 2 ? "0X12" : "0x");
        break;
      case 8:
        std::snprintf(line, sizeof line, "0x%08x%s\n", word, pad.c_str());
        break;
      case 9:
        std::snprintf(line, sizeof line, "#%s0\n0x%08x\n", pad.c_str(), word);
        break;
      case 10:
        std::snprintf(line, sizeof line, "0x%08x\r\n", word);
        break;
      case 11:
        std::snprintf(line, sizeof line, "0x1%08x\n", word);
        break;
      case 12:
        std::snprintf(line, sizeof line, "0x%08x\n", word | 0x80000000u);
        break;
      case 13:
        std::snprintf(line, sizeof line, "0x%08x trailing\n", word);
        break;
      case 14:
        std::snprintf(line, sizeof line, "0xg%07x\n0x%08x\n", word, word);
        break;
      case 15:
        std::snprintf(line, sizeof line, "0x%08x\n0x%08x\n", word, (3u << 14) | 0x1000u);
        break;
      case 16:
        std::snprintf(line, sizeof line, "0x%08x\n0x%08x\n", word | 0x1000u, word);
        break;
      case 17:
        std::snprintf(line, sizeof line, "0x 0%07x\n", word);
        break;
      case 18:
        std::snprintf(line, sizeof line, "0x%08x", word);
        break;  // runs into the next line
      default:
        std::snprintf(line, sizeof line, "0x%07x\n", word);
        break;
    }
    s += line;
  }
  switch (any(rng) % 3) {
    case 0:
      s += "0x00000003";
      break;  // a last line without a line feed is never processed
    case 1:
      s += std::string(99, '0');
      break;  // a final piece of exactly 99 characters is
    default:
      break;
  }
  return s;
}

class Differential : public testing::Test {
 protected:
  // Both decoders on dump; `slots` of each frame are compared (all by default; fewer for dumps
  // of short bursts, whose frames change only at their start).
  void expect_same_decoding(const std::string& dump, const std::string& what,
                            std::size_t slots = stream::frame_size) {
    write_file(path_, dump);
    for (const Flavour f : {Flavour::tolerant, Flavour::strict, Flavour::trigger}) {
      const Trace ours = with_stream(path_, f, slots);
      const Trace theirs = with_literal(path_, f, slots);
      if (ours.out != theirs.out) {
        // The first line that differs, not megabytes of messages.
        std::size_t at = 0;
        while (at < ours.out.size() && at < theirs.out.size() && ours.out[at] == theirs.out[at]) ++at;
        const std::size_t from = at == 0 ? 0 : ours.out.rfind('\n', at - 1) + 1;
        ADD_FAILURE() << what << ", flavour " << static_cast<int>(f) << ": messages part at byte " << at
                      << " (line "
                      << std::count(ours.out.begin(), ours.out.begin() + static_cast<std::ptrdiff_t>(from),
                                    '\n')
                      << "): \"" << ours.out.substr(from, 80) << "\" vs the literal's \""
                      << theirs.out.substr(from, 80) << "\"";
      }
      const std::size_t n = std::min(ours.steps.size(), theirs.steps.size());
      std::size_t first = 0;
      while (first < n && ours.steps[first] == theirs.steps[first]) ++first;
      EXPECT_TRUE(first == n && ours.steps.size() == theirs.steps.size())
          << what << ", flavour " << static_cast<int>(f) << ": traces part at step " << first << " of "
          << ours.steps.size() << " and " << theirs.steps.size();
    }
  }

  const support::Workdir dir_{support::Layout::bare};
  const std::filesystem::path path_ = dir_.dump();
};

#ifdef PIXDAQ_EXPECTED_PATH
// A build without the wider paths takes the one it is meant to test, where the CPU has it.
TEST(DecoderPath, IsTheOneThisBuildTests) {
  const std::string expected = PIXDAQ_EXPECTED_PATH;
  const bool cpu_has =
      expected == "plain" ||
      (expected == "SSE4" && __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("ssse3")) ||
      (expected == "AVX2" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi"));
  if (!cpu_has) GTEST_SKIP() << "this CPU lacks the " << expected << " path";
  EXPECT_EQ(stream::decoder_path(), expected);
}
#endif

TEST_F(Differential, DecodesCleanAndFaultyDumpsLikeTheLiteralDecoder) {
  std::mt19937 rng(20261218);
  const struct {
    int frames;
    double rate;
  } cases[] = {{3, 0.0}, {3, 1e-5}, {3, 1e-4}, {2, 1e-3}, {1, 1e-2}, {1, 0.1}, {3, 2e-5}, {2, 3e-4}};
  for (const auto& c : cases) {
    for (const bench::Spelling spelling : {bench::Spelling::padded, bench::Spelling::mixed,
                                           bench::Spelling::minimal, bench::Spelling::upper}) {
      expect_same_decoding(faulty_dump(rng, c.frames, c.rate, spelling),
                           "frames " + std::to_string(c.frames) + ", fault rate " + std::to_string(c.rate) +
                               ", words spelled " + bench::name_of(spelling));
    }
  }
}

TEST_F(Differential, TriggerTagsAfterABreakWithinEightLinesAreNotSeen) {
  // A break, then a triggered word a few lines on: the call ends at the break.
  std::string dump(static_cast<std::size_t>(stream::preamble_lines), '\n');
  char line[16];
  for (int a : {2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}) {
    std::snprintf(line, sizeof line, "0x%08x\n", (static_cast<unsigned>(a) << 14) | (a == 11 ? 0x1000u : 0u));
    dump += line;
  }
  expect_same_decoding(dump, "break before a trigger tag");
}

TEST_F(Differential, JudgesEveryByteInEveryPositionOfALineLikeTheStandardConversion) {
  // One short burst per byte value and position: the words with addresses 2 and 3 to
  // synchronise on, sixteen words from address 4 of which the fourth carries the byte, then a
  // break. The line with the byte lies inside the first group that the fast path takes whole.
  std::string dump(static_cast<std::size_t>(stream::preamble_lines), '\n');
  char line[16];
  const auto word = [&](int address, unsigned sample) {
    std::snprintf(line, sizeof line, "0x%08x\n", (static_cast<unsigned>(address) << 14) | sample);
    return std::string(line);
  };
  for (int position = 0; position <= 10; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      dump += word(2, 0) + word(3, 0);
      for (int a = 4; a < 20; ++a) {
        std::string l = word(a, 0xabc);
        if (a == 7) l[static_cast<std::size_t>(position)] = static_cast<char>(byte);
        dump += l;
      }
      dump += word(40, 0);
    }
  }
  expect_same_decoding(dump, "one byte changed", 64);
}

// The same for data lines of every width from 1 to 10 digits (leading zeros where the word
// needs fewer), in lower and in upper case, with the byte in a line of the first group of a
// run (whose lengths are not yet known) and of the second (read at the known places). eat sees
// widths of 5 and more (a pixel address needs five digits); findfirst sees every width, the
// words of fewer than four digits having address 0.
TEST_F(Differential, JudgesEveryByteInEveryPositionOfLinesOfEveryWidth) {
  std::string dump(static_cast<std::size_t>(stream::preamble_lines), '\n');
  for (int width = 1; width <= 10; ++width) {
    for (const bool upper : {false, true}) {
      const auto spell = [&](unsigned w) { return emulator::spelled(w, {width, upper}); };
      const unsigned most = width >= 8 ? 0xffffffffu : (1u << (4 * width)) - 1;
      for (const int changed : {3, 11}) {  // the line with the byte: in the first group or the second
        for (int position = 0; position < width + 3; ++position) {
          for (int byte = 0; byte < 256; ++byte) {
            const auto with_byte = [&](std::string l, int i) {
              if (i == changed) l[static_cast<std::size_t>(position)] = static_cast<char>(byte);
              return l;
            };
            if (width >= 5) {
              // eat: synchronised by the words of addresses 2 and 3, then addresses 4 to 19.
              dump += spell(2u << 14) + spell(3u << 14);
              for (int i = 0; i < 16; ++i)
                dump += with_byte(spell((static_cast<unsigned>(i + 4) << 14) | 0xabc), i);
              dump += spell(40u << 14);
            }
            // findfirst: a header, the line it never parses, then words of other addresses
            // than 3 (all of address 0 below four digits) and one of address 3 where it fits.
            dump += "#h\n0x0\n";
            for (int i = 0; i < 16; ++i) {
              const unsigned w = width >= 4 && i == 13
                                     ? (3u << 14) | 0x5a5u
                                     : ((static_cast<unsigned>(i) * 0x9e3779b1u) & most & ~(3u << 14));
              dump += with_byte(spell(w), i);
            }
            dump += "0x0000c000\n";
          }
        }
      }
    }
  }
  expect_same_decoding(dump, "one byte changed in lines of every width", 64);
}

TEST(DifferentialWriters, WriteTheSameBytesAsTheLiteralWriters) {
  Frame frame;
  std::mt19937 rng(5);
  for (std::int32_t& v : frame) v = std::uniform_int_distribution<std::int32_t>(-16383, 16383)(rng);
  frame[0] = -8192;
  frame[1] = 16383;
  frame[84479] = -1;
  const support::Workdir dir(support::Layout::bare);
  const auto path = dir.at("frames");
  const auto ours = [&](int (*write)(const Frame&, stream::Output&)) {
    stream::Output out;
    EXPECT_TRUE(out.open(path.string()));
    write(frame, out);
    write(frame, out);
    EXPECT_TRUE(out.close());
    return read_file(path);
  };
  const auto theirs = [&](int (*write)(const Frame&, std::FILE*)) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    write(frame, out);
    write(frame, out);
    std::fclose(out);
    return read_file(path);
  };
  EXPECT_EQ(ours(stream::push), theirs(literal::push));
  EXPECT_EQ(ours(stream::sparse::pushs), theirs(literal::sparse::pushs));
  EXPECT_EQ(ours(stream::dense::pushs), theirs(literal::dense::pushs));

  Frame previous, ours_cut, theirs_cut;
  for (std::int32_t& v : previous) v = std::uniform_int_distribution<std::int32_t>(-8192, 8191)(rng);
  stream::plain::cut(previous, frame, ours_cut);
  literal::plain::cut(previous, frame, theirs_cut);
  EXPECT_EQ(ours_cut, theirs_cut);
  stream::clamped::cut(previous, frame, ours_cut);
  literal::clamped::cut(previous, frame, theirs_cut);
  EXPECT_EQ(ours_cut, theirs_cut);
}

}  // namespace
