// The stored sample of a frame file split into its 12-bit ADC value and its 2-bit tag field.
//
// Tolerant decoding keeps the tag field (bits 13..12) in each 14-bit sample, as a signed number
// (-8192 to 8191); strict decoding refuses tagged words, so its samples are the ADC value alone.
// What a file's samples hold, and so how they split, follows from the program that wrote it:
//  - raw frames: the ADC value is bits 11..0 (0 to 4095) and the tag field bits 13..12, which
//    strict data have 0;
//  - CDS frames: plain CDS (strict data) is the difference of whole samples, -4095 to 4095, with
//    no tag; clamped CDS (tolerant data) is the ADC difference floored at 0 with the current
//    frame's tag field laid over bits 12 and 13 (0 to 16383). A value above 4095 is therefore
//    clamped CDS with a tag, any other is the difference itself;
//  - a noise scan: the plain difference of whole tolerant samples, tag fields and all. Its ADC
//    difference is the value nearest 0 modulo 4096 (the noise of two frames is far below 2048
//    counts), and what remains, a multiple of 4096, is the difference of the tag fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "formats/kinds.hpp"
#include "formats/programs.hpp"

namespace analysis {

enum class SampleRule {
  raw,                  // ADC value and tag field as laid out in the word
  cds,                  // plain CDS, or clamped CDS with the tag over bits 12 and 13
  difference_of_words,  // the plain difference of whole tolerant samples (a noise scan)
};

// The smallest and the largest ADC value of each rule.
inline constexpr int lowest_value(SampleRule rule) {
  return rule == SampleRule::raw ? 0 : rule == SampleRule::cds ? -4095 : -2048;
}
inline constexpr int highest_value(SampleRule rule) {
  return rule == SampleRule::difference_of_words ? 2047 : 4095;
}

// The ADC value of a stored sample.
inline constexpr std::int32_t value_of(SampleRule rule, std::int32_t x) {
  switch (rule) {
    case SampleRule::raw:
      return x & 0xfff;
    case SampleRule::cds:
      return x > 4095 ? (x & 0xfff) : x;
    case SampleRule::difference_of_words:
      return ((x + 2048) & 0xfff) - 2048;
  }
  return x;
}

// The tag field of a stored sample: 0 to 3 (01 is the trigger tag); a noise scan's difference
// of two tag fields is not a tag field, any nonzero one gives 1.
inline constexpr int tag_of(SampleRule rule, std::int32_t x) {
  switch (rule) {
    case SampleRule::raw:
      return (x >> 12) & 3;
    case SampleRule::cds:
      return x > 4095 ? (x >> 12) & 3 : 0;
    case SampleRule::difference_of_words:
      return x != value_of(rule, x) ? 1 : 0;
  }
  return 0;
}

// How the samples of a file split, from its kind and name: raw for the raw recorders' files and
// the burst files, cds for the CDS recorders' files, difference_of_words for a noise scan.
// Nothing for a kind that holds no frames or a name that tells neither.
//
// The name tells raw from CDS but not the recorder's treatment of the tag field; the rules above
// are right for both treatments (a tolerant recorder's CDS is clamped, a strict one's plain), so
// it need not be known. Where the program that wrote the file is known, the rule follows from its
// facts in the table of the programs instead (split_rule_of(program)).
std::optional<SampleRule> split_rule_of(formats::Kind kind, std::string_view file_name);
// The rule of the frames that program writes, from its facts: a noise scan's differences of whole
// words, raw frames where it differences none, CDS (plain or clamped) where it does. Nothing for
// a program that writes no frames.
std::optional<SampleRule> split_rule_of(const formats::Program& program);

}  // namespace analysis
