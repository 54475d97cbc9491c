// Programs started with a standard descriptor closed (as "prog >&-" or "prog 2>&-" does): the
// first file the program opens would take the descriptor's number, and the messages meant for
// standard output or error would land in it. Every acquiring program, with 0, 1 and 2 closed in
// turn, must write data files byte-identical to a run with all three open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace reliability;

// Every dump gives 22 raw frames, 18 difference frames and 2 events.
const std::string settings = "seed = 41\nbursts = 6:3 5 6:2 5\n";

// The receive utility delivers the dump twice, then none: the third acquisition ends the run with
// "wrote no kvz.dro" on standard error while the output file is open, after two dumps' worth
// of messages on standard output.
const std::string receive =
    "#!/bin/sh\n"
    "n=$(cat calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > calls\n"
    "if [ $n -le 2 ]; then cat dump.src > kvz.dro; else rm -f kvz.dro; fi\n";

std::string count_of(const Program& a) { return a.name == "noise_scan" ? "20" : "100"; }

// The data files the program writes in this run: its output (noise_scan: the files of channels 0
// and 1; channel 1 ends on the missing dump).
std::vector<std::string> files_of(const Program& a) {
  if (a.name == "noise_scan") return {"hotpixel0.dro", "hotpixel1.dro"};
  return {a.file("r", count_of(a))};
}

struct Outcome {
  support::Result result;
  std::map<std::string, std::string> files;
};

// Runs the program with descriptor closed (-1: none).
Outcome run_with_closed(const Program& a, int closed) {
  support::Workdir dir(settings);
  dir.utility("rorc_receive", receive);
  dir.write("dump.src", first_dump(settings));
  Outcome out;
  out.result = dir.run(a.name, a.args("r", count_of(a)), {.setup = [closed] {
                         if (closed >= 0) ::close(closed);
                       }});
  for (const std::string& name : files_of(a))
    out.files[name] = dir.exists(name) ? dir.read(name) : "(missing)";
  EXPECT_FALSE(dir.exists("hotpixel2.dro"));
  return out;
}

class ClosedDescriptor : public ::testing::TestWithParam<Program> {};

TEST_P(ClosedDescriptor, PutsNoMessageIntoADataFile) {
  const Program& a = GetParam();
  const Outcome all_open = run_with_closed(a, -1);
  ASSERT_EQ(all_open.result.status, 1) << all_open.result.err;
  ASSERT_NE(all_open.result.err.find("wrote no kvz.dro"), std::string::npos) << all_open.result.err;
  for (const int fd : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
    const Outcome closed = run_with_closed(a, fd);
    EXPECT_EQ(closed.result.status, 1);
    for (const auto& [name, bytes] : all_open.files) {
      const std::string& got = closed.files.at(name);
      EXPECT_EQ(got.size(), bytes.size()) << name;
      EXPECT_TRUE(got == bytes) << name << " differs from the run with every descriptor open";
      for (const char* message : {"There are", "I find first pixel", "cannot open", "frames are"}) {
        EXPECT_EQ(got.find(message), std::string::npos) << name << " holds \"" << message << "\"";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Acquirers, ClosedDescriptor, ::testing::ValuesIn(support::acquiring_programs()),
                         [](const auto& case_info) { return case_info.param.name; });

}  // namespace
