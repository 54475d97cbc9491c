// noise_scan COUNT: configures the front end, then for each ADC channel 0, 1 and 2 selects the
// channel and records COUNT CDS difference frames (at least one) into its file ("hotpixel0.dro"
// to "hotpixel2.dro") in the dense encoding. Each difference is the previous frame minus the current one, on
// whole samples with their tag fields, and pairs only frames assembled back to back within one burst.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "acquisition/commands.hpp"
#include "acquisition/frames.hpp"
#include "formats/layout.hpp"
#include "formats/names.hpp"
#include "formats/programs.hpp"
#include "program/options.hpp"
#include "program/program.hpp"

namespace {

namespace commands = acquisition::commands;

using ScanFrames = acquisition::DifferenceFrames<stream::plain::cut, stream::dense::pushs>;

using formats::channels;

// Its files are named per channel (formats::names::noise_scan), not from a label and a count.
constexpr acquisition::AcquiringProgram recorder{formats::program("noise_scan"),
                                                 "Scans the noise of the three ADC channels."};

constexpr const char* help =
    "Usage: noise_scan COUNT\n"
    "Configures the front end and, for each ADC channel 0, 1 and 2, selects the channel and writes "
    "COUNT CDS difference frames (at least one) to the channel's file, \"hotpixel0.dro\" to "
    "\"hotpixel2.dro\", in the dense encoding. Runs the card's utilities in the working directory.\n"
    "\n"
    "Exit status: 0 when all three channels are done; 1 when a dump has no first pixel or a file "
    "cannot be opened, read or written; 2 for a usage error; 128 + the signal number when stopped by "
    "SIGINT, SIGTERM or SIGHUP (the file then holds whole frames only).\n";

// Runs the command lines in order, until one ends the run.
acquisition::Ending run_commands(acquisition::Session& session, std::initializer_list<const char*> lines) {
  for (const char* line : lines) {
    if (const acquisition::Ending end = session.command(line)) return end;
  }
  return acquisition::go_on;
}

// Set-up of channel c, then acquisitions until its file holds its count. opened becomes c + 1
// once the channel's file is created (or emptied).
acquisition::Ending scan_channel(acquisition::Session& session, ScanFrames& frames, int c,
                                 const char* count_text, int& opened) {
  if (const acquisition::Ending end = run_commands(
          session, {commands::lanepick(c).data(), commands::rorc_reset, commands::siu_reset,
                    commands::download_adc, commands::pause, commands::download_frame, commands::pause})) {
    return end;
  }
  if (const acquisition::Ending end =
          session.open_output(formats::names::noise_scan(c), program::count_argument(count_text)))
    return end;
  opened = c + 1;
  // At least one acquisition; further ones while the channel lacks frames.
  do {
    if (const acquisition::Ending end = run_commands(session, {commands::rorc_reset, commands::siu_reset}))
      return end;
    if (const acquisition::Ending end = session.acquire()) return end;
    if (const acquisition::Ending end = acquisition::read_dump<stream::tolerant::eat>(session, frames))
      return end;
    // Whether the dump is used up or the channel has its count, the dump's line is printed.
    if (const acquisition::Ending end = session.dump_done()) return end;
  } while (!session.reached());
  return session.close_output();
}

// After a scan that ended early: names the scan files of the channels from first on, which this
// run did not write, that are there from an earlier scan, so that no one takes them for this one.
void tell_earlier_files(int first) {
  std::string names[channels];
  int left = 0;
  for (int c = first; c < channels; ++c) {
    names[left] = formats::names::noise_scan(c);
    struct stat st {};
    if (::stat(names[left].c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++left;
  }
  if (left == 0) return;
  std::string list;
  for (int i = 0; i < left; ++i) {
    list.append(i == 0 ? "" : i + 1 == left ? " and " : ", ");
    list.append(names[i]);
  }
  program::complain("%s %s left from an earlier scan", list.c_str(), left == 1 ? "is" : "are");
}

}  // namespace

int main(int argc, char** argv) {
  program::start();
  acquisition::Session session(recorder);
  program::Options options(help);
  std::string count_text;
  options.operand("COUNT", count_text);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  const std::string files[channels] = {formats::names::noise_scan(0), formats::names::noise_scan(1),
                                       formats::names::noise_scan(2)};
  if (const acquisition::Ending end = session.claim(argc, argv, files)) return end->status;
  // Three frames are too large for the stack; taken from the heap once, before the card is
  // touched, so that a tight address-space limit is "out of memory" rather than a program the
  // kernel cannot map.
  const std::unique_ptr<ScanFrames> frames = std::make_unique<ScanFrames>();
  if (const acquisition::Ending end =
          run_commands(session, {commands::download_resetsram, commands::pause, commands::download_frame})) {
    tell_earlier_files(0);
    return end->status;
  }
  int opened = 0;
  for (int c = 0; c < channels; ++c) {
    if (const acquisition::Ending end = scan_channel(session, *frames, c, count_text.c_str(), opened)) {
      tell_earlier_files(opened);
      return end->status;
    }
  }
  return program::flush_output_messages(program::exit_ok);
}
