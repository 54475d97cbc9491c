/*
 * Puts into words how a file's samples were decoded and differenced, and copies a catalogue run
 * into attributes of an HDF5 group. The two functions share no state: treatment picks among fixed
 * string literals, while run_attributes first gathers its values in lists and only then writes
 * them.
 */
#include "export/facts.hpp"

#include <string>
#include <utility>
#include <vector>

#include "export/hdf5.hpp"
#include "program/program.hpp"

namespace nexus {

namespace {

constexpr const char* tolerant = "tolerant: each sample keeps its tag field (bits 13..12)";
constexpr const char* strict = "strict: a word with a nonzero tag field broke its frame, which was dropped";

}  // namespace

Treatment treatment(formats::Kind kind, const formats::names::Facts& facts, const formats::Program* program) {
  using formats::Kind;
  if (kind == Kind::burst_text || kind == Kind::burst_sparse)
    return {"tolerant: each sample keeps its tag field (bits 13..12); a tag of 01 is the trigger tag", "raw"};
  if (kind == Kind::noise_scan)
    return {tolerant,
            "plain CDS: the previous frame minus the current one, whole samples with their tag fields"};
  // The row counts only when its kind is the file's own; otherwise the answer falls through to
  // what the name tells.
  if (program && program->kind == kind) {
    const char* tags = program->tags == formats::TagRule::strict ? strict : tolerant;
    switch (program->difference) {
      case formats::Difference::none:
        return {tags, "raw"};
      case formats::Difference::clamped:
        return {tags, "clamped CDS: 12-bit difference floored at 0, the current frame's tag in bits 13..12"};
      case formats::Difference::plain:
        return {tags, "plain CDS: the previous frame minus the current one, whole samples"};
    }
  }
  return {
      "unknown: tolerant or strict, the name does not tell",
      facts.cds ? "CDS: plain (strict recorders) or clamped (tolerant ones), the name does not tell" : "raw"};
}

bool run_attributes(hid_t g, const catalogue::Run& run, std::string_view file_name,
                    const std::filesystem::path& catalogue) {
  using h5::attribute;
  // Keys are held as bare pointers, so they must outlive the writes below, as literals do; values
  // are copied.
  std::vector<std::pair<const char*, std::string>> texts;
  std::vector<std::pair<const char*, long long>> numbers;
  texts.emplace_back("run_started", run.started);
  if (!run.ended.empty()) texts.emplace_back("run_ended", run.ended);
  texts.emplace_back("run_state", run.state);
  numbers.emplace_back("run_id", run.id);
  // A signal wins over an exit status, which is then not written; the state stands in when neither
  // is recorded. Presence is tested, not value: a recorded status of 0 gives "exit status 0".
  std::string status = run.state;
  if (run.signal) {
    status = std::string("stopped by ") + program::signal_name(*run.signal);
    numbers.emplace_back("run_signal", *run.signal);
  } else if (run.exit_status) {
    status = "exit status " + std::to_string(*run.exit_status);
    numbers.emplace_back("run_exit_status", *run.exit_status);
  }
  texts.emplace_back("run_status", status);
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"run_host", &run.host},
                                   {"run_user", &run.user},
                                   {"run_cwd", &run.cwd},
                                   {"run_version", &run.version},
                                   {"run_note", &run.note}})
    if (!value->empty()) texts.emplace_back(key, *value);
  std::string hash;
  // With several records of the same name the last one wins, even if its hash is empty, and then
  // no hash is written.
  for (const catalogue::FileRecord& f : run.files)
    if (f.name == file_name) hash = f.hash;
  if (!hash.empty()) texts.emplace_back("run_file_hash", hash);
  texts.emplace_back("run_catalogue", catalogue.string());
  std::vector<std::string> names, hashes;
  // Both lists grow in step, so names[i] belongs to hashes[i]; skipping an empty hash would break
  // the pairing.
  for (const catalogue::ConfigRecord& c : run.configs) {
    names.push_back(c.name);
    hashes.push_back(c.hash);
  }
  bool ok = attribute(g, "run_program", run.program);
  // After the first failure nothing more is written, but attributes already written stay in the
  // group.
  for (const auto& [key, value] : texts) ok = ok && attribute(g, key, std::string_view(value));
  for (const auto& [key, value] : numbers) ok = ok && attribute(g, key, value);
  return ok && attribute(g, "run_arguments", run.args) && attribute(g, "run_configuration_files", names) &&
         attribute(g, "run_configuration_hashes", hashes);
}

}  // namespace nexus
