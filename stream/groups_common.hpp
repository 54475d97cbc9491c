// The part of the group readers that every instruction set shares: the loop over groups, what
// findfirst and eat do with a group's words, and the shapes of short data lines. Included by
// each groups_*.cpp inside its instruction set's target region, after the headers it includes,
// so that everything here is built for that instruction set alone (and has internal linkage:
// no copy built for one CPU can stand in for another's).
//
// An instruction set I provides:
//   I::Words                the words of eight lines, with the free functions any_address,
//                           addresses_from, tags_clear, any_trigger, store_samples, last_word
//   I::span                 the readable bytes a group needs at its start
//   I::alike<n>(p, words)   eight lines of n bytes at p: true with their words when they are
//                           all short data lines (PairedLines tells where two of them lie)
//   I::any(p, words, bytes, length)  eight short data lines of any lengths at p: true with
//                           their words, their bytes together and, when the eight most likely
//                           have one length, that length (else 0)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stream/groups.hpp"

#define PIXDAQ_GROUPS_INLINE __attribute__((always_inline)) inline

namespace stream::groups {
namespace {

// The digits of two lines of lengths a and b (4 to 11), the last eight bytes in front of each
// line feed side by side: keep marks the digit bytes (-1), fill is '0' in the others.
struct alignas(16) PairShape {
  std::array<std::int8_t, 16> keep{}, fill{};
};

constexpr auto pair_shapes = [] {
  std::array<PairShape, 64> t{};
  for (int a = 4; a <= 11; ++a) {
    for (int b = 4; b <= 11; ++b) {
      PairShape& s = t[static_cast<std::size_t>(8 * (a - 4) + (b - 4))];
      for (int i = 0; i < 8; ++i) {
        const bool first = i >= 8 - (a - 3), second = i >= 8 - (b - 3);
        s.keep[static_cast<std::size_t>(i)] = first ? -1 : 0;
        s.fill[static_cast<std::size_t>(i)] = first ? 0 : '0';
        s.keep[static_cast<std::size_t>(8 + i)] = second ? -1 : 0;
        s.fill[static_cast<std::size_t>(8 + i)] = second ? 0 : '0';
      }
    }
  }
  return t;
}();

// The shape of two lines of lengths a and b.
PIXDAQ_GROUPS_INLINE const PairShape& pair_shape(int a, int b) {
  return pair_shapes[static_cast<std::size_t>(8 * (a - 4) + (b - 4))];
}

// Where two lines of n bytes lie in the 16 bytes x1 at their start and the 16 bytes x2 at o
// bytes behind it: the first line's digits are moved to end at byte 7 (right by r, or left by
// l), the second line's, in x2, to end at byte 15 (left by s); frame marks the bytes of x1 ("0x"
// of both lines, the first one's line feed) and of x2 (the second one's line feed) that are
// no digits, chars what they hold.
template <int n>
struct PairedLines {
  static constexpr int o = 2 * n - 16 > 0 ? 2 * n - 16 : 0;
  static constexpr int r = n > 9 ? n - 9 : 0;
  static constexpr int l = n < 9 ? 9 - n : 0;
  static constexpr int s = 17 - 2 * n + o;
  static constexpr int second_feed = 2 * n - 1 - o;
  static constexpr auto masks = [] {
    struct {
      std::array<std::int8_t, 16> frame1{}, frame2{}, chars{};
    } m;
    for (const int b : {0, n}) {
      m.frame1[static_cast<std::size_t>(b)] = -1;
      m.frame1[static_cast<std::size_t>(b + 1)] = -1;
      m.chars[static_cast<std::size_t>(b)] = '0';
      m.chars[static_cast<std::size_t>(b + 1)] = 'x';
    }
    m.frame1[static_cast<std::size_t>(n - 1)] = -1;
    m.chars[static_cast<std::size_t>(n - 1)] = '\n';
    m.frame2[static_cast<std::size_t>(second_feed)] = -1;
    m.chars[static_cast<std::size_t>(second_feed)] = '\n';
    return m;
  }();
};

// The lowest set bit's index, 64 when none is set: tzcnt where the instruction set has BMI1
// (the includer defines PIXDAQ_GROUPS_BMI), which gives 64 for 0 by itself.
#ifdef PIXDAQ_GROUPS_BMI
PIXDAQ_GROUPS_INLINE int lowest(std::uint64_t m) { return static_cast<int>(_tzcnt_u64(m)); }
#else
PIXDAQ_GROUPS_INLINE int lowest(std::uint64_t m) { return m == 0 ? 64 : __builtin_ctzll(m); }
#endif

// Where the eight short data lines of a group at p end, from its line feeds: low has a bit for
// each among bytes 0 to 63, high among bytes 64 to 95. Sets end (each line's line feed) and n
// (its length); true when every line is 4 to 11 bytes long and starts with "0x" (the bytes
// between are for the caller to check).
PIXDAQ_GROUPS_INLINE bool line_ends(const char* p, std::uint64_t low, std::uint64_t high, int (&end)[8],
                                    int (&n)[8]) {
  // The first five line feeds lie in the first 64 bytes when the lines are short; the other
  // three in the 64 bytes behind the fifth. A missing one gives a length out of range.
  std::uint64_t m = low;
  for (int i = 0; i < 5; ++i) {
    end[i] = lowest(m);
    m &= m - 1;
  }
  const int behind = end[4] + 1;  // 1 to 65
  m = behind >= 64 ? high >> (behind - 64) : low >> behind | high << (64 - behind);
  for (int i = 5; i < 8; ++i) {
    end[i] = behind + lowest(m);
    m &= m - 1;
  }
  unsigned out_of_range = 0;
  for (int i = 0; i < 8; ++i) {
    n[i] = end[i] - (i == 0 ? -1 : end[i - 1]);
    out_of_range |= static_cast<unsigned>(n[i] - 4);
  }
  if (out_of_range > 7) return false;
  // Each line's "0x" where it starts, right behind the line feed before it.
  unsigned prefix = 0;
  for (int k = 0; k < 8; ++k) {
    std::uint16_t two_bytes;
    std::memcpy(&two_bytes, p + (k == 0 ? 0 : end[k - 1] + 1), 2);
    prefix |= two_bytes ^ ('0' | 'x' << 8);
  }
  return prefix == 0;
}

// findfirst's groups: taken while none of their words has the first-pixel address.
template <class Words>
struct PassOver {
  int lines = 0;
  Words last{};
  PIXDAQ_GROUPS_INLINE bool operator()(const Words& words) {
    if (any_address(words, first_pixel)) return false;
    last = words;
    lines += 8;
    return true;
  }
  // Hands the lines passed over and the last word to findfirst.
  PIXDAQ_GROUPS_INLINE void settle(int& line, std::uint32_t& word) const {
    if (lines != 0) {
      word = last_word(last);
      line += lines;
    }
  }
};

// eat's groups: taken while their words place the next eight samples, with the tag fields
// that the flavour accepts, and the frame does not wrap within them (slots up to 84475).
template <class Words, Tags tags>
struct Place {
  Frame& frame;
  int placed;
  bool triggered = false;
  Words last{};
  PIXDAQ_GROUPS_INLINE bool operator()(const Words& words) {
    if (placed > frame_size - 12) return false;
    if (!addresses_from(words, placed + 4)) return false;
    if constexpr (tags == Tags::refuse) {
      if (!tags_clear(words)) return false;
    }
    if constexpr (tags == Tags::report) {
      if (any_trigger(words)) triggered = true;
    }
    store_samples(words, frame.data() + placed);
    last = words;
    placed += 8;
    return true;
  }
  // Hands what was placed to the call's state.
  PIXDAQ_GROUPS_INLINE void settle(Assembly& a) const {
    if (placed != a.placed) {
      a.word = last_word(last);
      a.line += placed - a.placed;
      a.placed = placed;
    }
    if (triggered) a.triggered = true;
  }
};

// Asks for the bytes 2 KiB ahead of p, which the hardware's own prefetch does not fetch in time
// where the block is the page cache's pages (it stops at the end of each page). A prefetch never
// faults, so it may lie past the end.
PIXDAQ_GROUPS_INLINE void prefetch(const char* p) { __builtin_prefetch(p + 2048); }

// Groups of eight lines of n bytes from p, each handed to take while it takes them. Returns
// where it stopped and whether take refused a group (else the lines there are not all short
// data lines of n bytes, or the block ends).
template <class I, int n, class Take>
PIXDAQ_GROUPS_INLINE const char* alike_run(const char* p, const char* end, Take& take, bool& refused) {
  typename I::Words words;
  while (end - p >= I::span && I::template alike<n>(p, words)) {
    prefetch(p);
    if (!take(words)) {
      refused = true;
      return p;
    }
    p += 8 * n;
  }
  return p;
}

// Hands take the words of eight short data lines at a time from p for as long as it takes
// them: runs of one length read at their known places, other groups found by their line
// feeds. Returns where it stopped; the lines there (a group that take refused, any other kind
// of line, the end of the block) are left to the line-by-line path.
template <class I, class Take>
PIXDAQ_GROUPS_INLINE const char* lines(const char* p, const char* end, Take& take) {
  int length = 11;  // the length of the lines of the last group when they were alike, or 0
  for (;;) {
    bool refused = false;
    switch (length) {
      case 0:
        break;
      case 4:
        p = alike_run<I, 4>(p, end, take, refused);
        break;
      case 5:
        p = alike_run<I, 5>(p, end, take, refused);
        break;
      case 6:
        p = alike_run<I, 6>(p, end, take, refused);
        break;
      case 7:
        p = alike_run<I, 7>(p, end, take, refused);
        break;
      case 8:
        p = alike_run<I, 8>(p, end, take, refused);
        break;
      case 9:
        p = alike_run<I, 9>(p, end, take, refused);
        break;
      case 10:
        p = alike_run<I, 10>(p, end, take, refused);
        break;
      default:
        p = alike_run<I, 11>(p, end, take, refused);
        break;
    }
    if (refused || end - p < I::span) return p;
    typename I::Words words;
    int bytes = 0;
    prefetch(p);
    if (!I::any(p, words, bytes, length) || !take(words)) return p;
    p += bytes;
  }
}

template <class I>
const char* find(const char* p, const char* end, int& line, std::uint32_t& word) {
  PassOver<typename I::Words> pass;
  p = lines<I>(p, end, pass);
  pass.settle(line, word);
  return p;
}

template <class I, Tags tags>
const char* place(const char* p, const char* end, Frame& frame, Assembly& a) {
  Place<typename I::Words, tags> place{frame, a.placed};
  p = lines<I>(p, end, place);
  place.settle(a);
  return p;
}

// The reader of instruction set I.
template <class I>
constexpr Reader reader_of(const char* name) {
  return {name, find<I>, {place<I, Tags::keep>, place<I, Tags::refuse>, place<I, Tags::report>}};
}

}  // namespace
}  // namespace stream::groups
