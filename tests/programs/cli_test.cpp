// What every program of the toolkit answers to --help and --version, the progress line that
// the acquiring programs keep on a terminal, and messages that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "formats/kinds.hpp"
#include "formats/programs.hpp"
#include "support/frames.hpp"
#include "support/programs.hpp"
#include "support/workdir.hpp"

namespace {

// The tests' table of programs is the build's: none is left out, none is made up.
TEST(Cli, TheTableNamesEveryProgramOfTheBuild) {
  std::vector<std::string> built, known;
  std::istringstream names(PIXDAQ_PROGRAMS);
  for (std::string name; names >> name;) built.push_back(name);
  for (const support::Program& p : support::programs()) known.push_back(p.name);
  std::sort(built.begin(), built.end());
  std::sort(known.begin(), known.end());
  EXPECT_EQ(known, built);
}

// The toolkit's own table of its programs (formats/programs.hpp), which daq_run, the monitor and
// the export read, says of every program what the tests know of it.
TEST(Cli, TheToolkitsTableSaysWhatTheTestsKnow) {
  EXPECT_EQ(formats::programs().size(), support::programs().size());
  for (const support::Program& p : support::programs()) {
    SCOPED_TRACE(p.name);
    const formats::Program* found = formats::program_named(p.name);
    ASSERT_NE(found, nullptr);
    const formats::Program& t = *found;
    const formats::Operands operands = p.operands == "RUN_LABEL COUNT" ? formats::Operands::label_count
                                       : p.operands == "COUNT"         ? formats::Operands::count
                                       : p.operands == "THRESHOLD"     ? formats::Operands::threshold
                                       : p.operands.empty()            ? formats::Operands::none
                                                                       : formats::Operands::other;
    EXPECT_EQ(t.operands, operands);
    EXPECT_EQ(t.acquires, p.acquiring());
    EXPECT_EQ(t.has_operands({}),
              operands == formats::Operands::none || operands == formats::Operands::other);
    if (!p.acquiring()) {
      EXPECT_EQ(t.tags, formats::TagRule::none);
      EXPECT_EQ(t.count({"r", "5"}), std::nullopt);
      continue;
    }
    const std::vector<std::string> args = p.args("r", "05");
    EXPECT_TRUE(t.has_operands(args));
    ASSERT_FALSE(t.outputs(args).empty());
    EXPECT_EQ(t.outputs(args).front(), p.file("r", "05"));
    EXPECT_EQ(t.count(args), 5);
    ASSERT_TRUE(t.kind);
    EXPECT_EQ(formats::event_bytes(*t.kind), p.item_bytes);
    EXPECT_EQ(formats::kind_from_name(p.file("r", "05")),
              *t.kind == formats::Kind::burst_text     ? formats::Kind::text
              : *t.kind == formats::Kind::burst_sparse ? formats::Kind::sparse
                                                       : *t.kind);
    EXPECT_EQ(t.tags, p.flavour == support::Flavour::tolerant ? formats::TagRule::tolerant
                      : p.flavour == support::Flavour::strict ? formats::TagRule::strict
                                                              : formats::TagRule::trigger);
    EXPECT_EQ(t.difference != formats::Difference::none, p.cds);
    EXPECT_EQ(formats::unit_name(t.counted), p.unit);
  }
  EXPECT_EQ(formats::program_named("grab_plain_tagged_dense2"), nullptr);
  EXPECT_EQ(formats::program_named("./grab_plain_tagged_dense"), nullptr);
}

TEST(Cli, EveryProgramAnswersHelpAndVersion) {
  support::Workdir dir;
  for (const support::Program& program : support::programs()) {
    const std::string& p = program.name;
    for (const std::string option : {"--help", "-h"}) {
      const auto r = dir.run(p, {option});
      EXPECT_EQ(r.status, 0) << p << " " << option;
      const std::size_t usage = ("\n" + r.out).find("\nUsage: " + p + " ");  // a line of its own
      EXPECT_NE(usage, std::string::npos) << p << " " << option << ": " << r.out;
      EXPECT_NE(r.out.find("\nExit status: "), std::string::npos) << p;
    }
    const auto v = dir.run(p, {"--version"});
    EXPECT_EQ(v.status, 0) << p;
    EXPECT_EQ(v.out, p + " " + PIXDAQ_VERSION + "\n");
  }
  // Nothing ran on the card.
  EXPECT_FALSE(dir.exists("kvz.dro"));
}

// Every help has the one shape: the usage line first, then the description; the lists of
// arguments and options, the options naming -h, --help and --version once; CLI11's own
// headings nowhere.
TEST(Cli, EveryHelpHasOneShape) {
  support::Workdir dir;
  for (const support::Program& program : support::programs()) {
    SCOPED_TRACE(program.name);
    const std::string help = dir.run(program.name, {"--help"}).out;
    EXPECT_TRUE(help.starts_with("Usage: " + program.name + " ")) << help;
    std::istringstream in(help);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::size_t i = 1;
    while (i < lines.size() && lines[i].starts_with("  or:  " + program.name + " ")) ++i;
    ASSERT_LT(i, lines.size()) << help;
    const bool heading = lines[i].ends_with(":") && lines[i].find(' ') == std::string::npos;
    EXPECT_FALSE(lines[i].empty() || heading || lines[i].front() == ' ') << "no description: " << help;
    const auto options = std::find(lines.begin(), lines.end(), "Options:");
    ASSERT_NE(options, lines.end()) << help;
    auto end = options + 1;
    while (end != lines.end() && !end->empty() && end->front() == ' ') ++end;
    for (const std::string entry : {"  -h, --help ", "  --version "}) {
      const auto listed = [&](const std::string& line) { return line.starts_with(entry); };
      EXPECT_EQ(std::count_if(options, end, listed), 1) << entry << " in the options: " << help;
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), listed), 1) << entry << ": " << help;
    }
    for (const char* foreign : {"Positionals:", "Subcommands:", "-h,--help"})
      EXPECT_EQ(help.find(foreign), std::string::npos) << foreign << ": " << help;
  }
}

// A help read on an 80-column terminal: no line wider, no printf conversion left in the text.
TEST(Cli, EveryHelpFitsEightyColumnsAndSpellsItsNamesOut) {
  support::Workdir dir;
  for (const support::Program& program : support::programs()) {
    const std::string help = dir.run(program.name, {"--help"}).out;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 80u) << program.name << ": " << line;
      for (std::size_t at = line.find('%'); at != std::string::npos; at = line.find('%', at + 1)) {
        const std::size_t kind = line.find_first_not_of("-+ #0123456789.*l", at + 1);
        EXPECT_TRUE(kind == at + 2 && line[at + 1] == ' ') << program.name << ": " << line;
      }
    }
  }
}

TEST(Cli, ACountThatAsksForHelpIsHelp) {
  support::Workdir dir;
  for (const std::string p : {"grab_delta_strict_dense", "burst_window_text"}) {
    const auto r = dir.run(p, {"run", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: " + p + " RUN_LABEL COUNT"), std::string::npos);
  }
  EXPECT_EQ(dir.run("noise_scan", {"-h"}).status, 0);
  EXPECT_EQ(dir.run("noise_mask", {"--help"}).status, 0);
  EXPECT_FALSE(dir.exists("kvz.dro"));
  EXPECT_FALSE(dir.exists("run_cds_d_--help.bin"));
}

// Runs program in dir with standard error on a pseudo-terminal and standard output in a file;
// returns what the terminal showed.
std::string run_on_terminal(const support::Workdir& dir, const std::string& program,
                            const std::vector<std::string>& args, int& status,
                            const std::vector<std::string>& env = {}) {
  int master = -1, terminal = -1;
  if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);  // the program holds only its own side of the terminal
  const std::string out_path = dir.at("stdout.txt").string();
  const auto on_terminal = [&out_path, terminal] {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(terminal, 2);
    ::close(out);
    ::close(terminal);
  };
  support::Child child = dir.start(program, args, {.setup = on_terminal, .env = env});
  ::close(terminal);
  // The terminal is read while the program runs, so that its writes never wait for a reader.
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(support::patience);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program (and every utility) has closed the terminal
      shown.append(buf, static_cast<std::size_t>(n));
    } else if (std::chrono::steady_clock::now() > deadline) {
      break;
    }
  }
  ::close(master);
  const support::Result r = child.finish();
  EXPECT_FALSE(child.hung()) << program << " did not end";
  status = r.status;
  return shown;
}

TEST(Cli, ProgressLineOnATerminalNeverReachesStandardOutput) {
  support::Workdir dir("bursts = 30\n");
  int status = -1;
  const std::string shown = run_on_terminal(dir, "grab_plain_tagged_dense", {"run", "25"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("grab_plain_tagged_dense: 0 of 25 frames"), std::string::npos) << shown;
  EXPECT_NE(shown.find("MB written"), std::string::npos);
  // Erased at the end: the last thing on the terminal clears the line.
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
  const std::string out = dir.read("stdout.txt");
  EXPECT_EQ(out.find("frames/s"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_NE(out.find("I find first pixel"), std::string::npos);
  // Without a terminal there is no progress line at all.
  const auto r = dir.run("grab_plain_tagged_dense", {"run", "2"});
  EXPECT_EQ(r.err, "");
}

// Operands are taken as they stand, whatever they look like; arguments beyond them are ignored,
// an option among those too; a missing one is the usage on standard error.
TEST(Cli, OperandsAreTakenAsTypedAndFurtherArgumentsIgnored) {
  support::Workdir dir("bursts = 1\n");
  const struct {
    std::vector<std::string> args;
    const char* file;
  } cases[] = {
      {{"-x", "1"}, "-x_raw_1.txt"},
      {{"--", "1"}, "--_raw_1.txt"},
      {{"--bogus=1", "-1"}, "--bogus=1_raw_-1.txt"},
      {{"", "1"}, "_raw_1.txt"},
      {{"r", "1", "--help"}, "r_raw_1.txt"},
      {{"s", "1", "extra", "-h", "--version"}, "s_raw_1.txt"},
  };
  for (const auto& c : cases) {
    const auto r = dir.run("grab_plain_tagged_text", c.args);
    EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << c.file;
    EXPECT_TRUE(dir.exists(c.file)) << c.file;
  }
  for (const auto& [program, args] :
       {std::pair<std::string, std::vector<std::string>>{"grab_plain_tagged_text", {"r"}},
        {"burst_fixed_sparse", {}},
        {"noise_scan", {}},
        {"noise_mask", {}}}) {
    const auto r = dir.run(program, args);
    EXPECT_EQ(r.status, 2) << program;
    EXPECT_EQ(r.out, "") << program;
    EXPECT_EQ(r.err.rfind("usage: " + program + " ", 0), 0u) << program << ": " << r.err;
    EXPECT_EQ(r.err, std::string("u").append(dir.run(program, {"--help"}).out.substr(1))) << program;
  }
}

// Where TERM says the terminal understands no control sequences, the line is erased by
// writing blanks over it.
TEST(Cli, ProgressLineOnADumbTerminalIsPlainText) {
  support::Workdir dir("bursts = 30\n");
  int status = -1;
  const std::string shown =
      run_on_terminal(dir, "grab_plain_tagged_dense", {"run", "25"}, status, {"TERM=dumb"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("grab_plain_tagged_dense: 0 of 25 frames"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
  // Erased at the end: blanks over the whole line, back to its start.
  const std::size_t last = shown.rfind("MB written");
  ASSERT_NE(last, std::string::npos);
  const std::string tail = shown.substr(last + 10);
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail.front(), '\r');
  EXPECT_EQ(tail.back(), '\r');
  EXPECT_EQ(tail.find_first_not_of(" \r"), std::string::npos) << tail;
  const std::size_t line = shown.rfind('\r', last);
  EXPECT_EQ(tail.size() - 2, last + 10 - (line == std::string::npos ? 0 : line + 1));
}

TEST(Cli, MessagesThatCannotReachStandardOutputFailTheRun) {
  support::Workdir dir("bursts = 3\n");
  const auto r = dir.shell("grab_plain_tagged_dense", "\"$0\" run 2 >/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "grab_plain_tagged_dense: cannot write standard output: No space left on device\n");
  // The frames themselves are whole.
  EXPECT_EQ(dir.read("run_raw_d_2.bin").size(), 2 * formats::dense::frame_bytes);
}

}  // namespace
