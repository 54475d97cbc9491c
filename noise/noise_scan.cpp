// noise_scan COUNT: configures the front end, then for each ADC channel 0, 1 and 2 selects the
// channel and records COUNT CDS difference frames (at least one) into "hotpixel%d.dro" in the
// dense encoding. Each difference is the previous frame minus the current one, on whole samples
// with their tag fields, and pairs only frames assembled back to back within one burst.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "acquisition/commands.hpp"
#include "formats/layout.hpp"
#include "program/program.hpp"
#include "recorders/continuous.hpp"

namespace {

namespace commands = acquisition::commands;

using ScanFrames = recorders::DifferenceFrames<stream::plain::cut, stream::dense::pushs>;

using formats::channels;

constexpr acquisition::Recorder recorder{"noise_scan", formats::names::noise_scan, "frames",
                                         "Scans the noise of the three ADC channels."};

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: noise_scan COUNT\n"
               "Configures the front end and, for each ADC channel 0, 1 and 2, selects the channel\n"
               "and writes COUNT CDS difference frames (at least one) to \"hotpixel%%d.dro\" in the\n"
               "dense encoding. Runs the card's utilities in the working directory.\n"
               "Exit status: 0 when all three channels are done; 1 when a dump has no first pixel\n"
               "or a file cannot be opened, read or written; 2 for a usage error; 128 + the signal\n"
               "number when stopped by SIGINT, SIGTERM or SIGHUP (the file then holds whole frames only).\n");
}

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
  char name[24];
  std::snprintf(name, sizeof name, formats::names::noise_scan, c);
  if (const acquisition::Ending end = session.open_output(name, program::count_argument(count_text)))
    return end;
  opened = c + 1;
  // At least one acquisition; further ones while the channel lacks frames.
  do {
    if (const acquisition::Ending end = run_commands(session, {commands::rorc_reset, commands::siu_reset}))
      return end;
    if (const acquisition::Ending end = session.acquire()) return end;
    if (const acquisition::Ending end = recorders::read_dump<stream::tolerant::eat>(session, frames))
      return end;
    // Whether the dump is used up or the channel has its count, the dump's line is printed.
    if (const acquisition::Ending end = session.dump_done()) return end;
  } while (!session.reached());
  return session.close_output();
}

// After a scan that ended early: names the scan files of the channels from first on, which this
// run did not write, that are there from an earlier scan, so that no one takes them for this one.
void tell_earlier_files(int first) {
  char names[channels][24];
  int left = 0;
  for (int c = first; c < channels; ++c) {
    std::snprintf(names[left], sizeof names[left], formats::names::noise_scan, c);
    struct stat st {};
    if (::stat(names[left], &st) == 0 && S_ISREG(st.st_mode)) ++left;
  }
  if (left == 0) return;
  char list[96] = "";
  for (int i = 0; i < left; ++i) {
    const char* joint = i == 0 ? "" : i + 1 == left ? " and " : ", ";
    std::snprintf(list + std::strlen(list), sizeof list - std::strlen(list), "%s%s", joint, names[i]);
  }
  program::complain("%s %s left from an earlier scan", list, left == 1 ? "is" : "are");
}

}  // namespace

int main(int argc, char** argv) {
  program::start();
  acquisition::Session session(recorder);
  if (const auto answered = program::standard_options(argc, argv, 1, usage)) return *answered;
  if (argc < 2) {
    usage(stderr);
    return program::exit_usage;
  }
  if (const acquisition::Ending end =
          run_commands(session, {commands::download_resetsram, commands::pause, commands::download_frame})) {
    tell_earlier_files(0);
    return end->status;
  }
  static ScanFrames frames;  // three frames are too large for the stack
  int opened = 0;
  for (int c = 0; c < channels; ++c) {
    if (const acquisition::Ending end = scan_channel(session, frames, c, argv[1], opened)) {
      tell_earlier_files(opened);
      return end->status;
    }
  }
  return program::flush_output_messages(program::exit_ok);
}
