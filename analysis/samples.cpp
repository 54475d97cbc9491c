/*
 * Chooses how a file's stored samples split, either from its kind and, where that leaves raw or
 * CDS open, its name, or from the facts of the program that wrote it; both give nothing rather
 * than a default.
 */
#include "analysis/samples.hpp"

#include "formats/names.hpp"

namespace analysis {

std::optional<SampleRule> split_rule_of(formats::Kind kind, std::string_view file_name) {
  using formats::Kind;
  switch (kind) {
    case Kind::noise_scan:
      return SampleRule::difference_of_words;
    case Kind::burst_text:
    case Kind::burst_sparse:
      return SampleRule::raw;
    case Kind::text:
    case Kind::sparse:
    case Kind::dense:
      // A name whose facts lack a recorder gives nothing, whatever its cds flag says.
      if (const std::optional<formats::names::Facts> f = formats::names::facts(file_name); f && f->recorder)
        return f->cds ? SampleRule::cds : SampleRule::raw;
      return std::nullopt;
    case Kind::map:
    case Kind::mask:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<SampleRule> split_rule_of(const formats::Program& program) {
  if (!program.kind || !formats::holds_frames(*program.kind)) return std::nullopt;
  // Tested before the difference, since the cds rule would misread negative words: a stored -4090
  // is 6 here but would stay -4090 there.
  if (*program.kind == formats::Kind::noise_scan) return SampleRule::difference_of_words;
  return program.difference == formats::Difference::none ? SampleRule::raw : SampleRule::cds;
}

}  // namespace analysis
