// What an export's entry tells of its input beside the samples: how the program that wrote it
// treated the samples' tag fields and whether it differenced them, and the record of its run.
#pragma once

#include <hdf5.h>

#include <filesystem>
#include <string_view>

#include "catalogue/catalogue.hpp"
#include "formats/kinds.hpp"
#include "formats/names.hpp"
#include "formats/programs.hpp"

namespace nexus {

// The samples of a frame file in words: their tag fields, and raw or CDS of which kind.
struct Treatment {
  const char* tags;     // tolerant, strict, or unknown
  const char* samples;  // raw, plain CDS, clamped CDS, ...
};

// The treatment of the samples of a file of kind, with facts its name tells, that program wrote
// (nullptr when no run of it is known): its row in the table of the programs tells it for a file
// of the kind the program writes; the kind alone tells it for burst files and noise scans, and
// the name whether the samples are raw or CDS.
Treatment treatment(formats::Kind kind, const formats::names::Facts& facts, const formats::Program* program);

// Writes the record of run, the run that wrote file_name, found in the run catalogue at
// catalogue, into the attributes "run_*" of the group g. False when the library refuses.
bool run_attributes(hid_t g, const catalogue::Run& run, std::string_view file_name,
                    const std::filesystem::path& catalogue);

}  // namespace nexus
