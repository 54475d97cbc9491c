// The files a run writes: their names by each program's naming rule, whether the run wrote
// them, and what they hold (kind, frames or events, whole or damaged, content hash).
#pragma once

#include <sys/stat.h>
#include <xxhash.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "formats/kinds.hpp"

namespace run {

// One file that a program writes, and what it holds.
struct ProgramFile {
  std::string name;  // relative to the working directory
  formats::Kind kind;
};

// The files that program (a name without directory) writes when run with args, by its naming
// rule in the table of the programs (formats::Program::outputs), with their kind. None for the
// programs that write none of the toolkit's files.
std::vector<ProgramFile> program_files(std::string_view program, const std::vector<std::string>& args);

// A file as it was before the run, to tell afterwards whether the run wrote it.
struct Before {
  bool existed = false;
  struct stat st {};
};
Before look(const std::string& name);
// True when the file at name exists now and was made or changed since before.
bool written(const Before& before, const std::string& name);

// The record of an output file: size, kind, items and unit, whole or where it is damaged (its
// survey, formats::Depth::lines: as frame_info tells it), and its hash.
catalogue::FileRecord file_record(const ProgramFile& output);

// A hash as the catalogue keeps it.
std::string hash_text(XXH128_hash_t hash);
// The hash of the file at path, read in blocks; nothing when it cannot be read.
std::optional<std::string> hash_of_file(const std::filesystem::path& path);

}  // namespace run
