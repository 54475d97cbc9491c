// noise_scan COUNT: configures the front end, then for each ADC channel 0, 1 and 2 selects the
// channel and records COUNT CDS difference frames (at least one) into "hotpixel%d.dro" in the
// dense encoding. Each difference is the previous frame minus the current one, on whole samples
// with their tag fields, and pairs only frames assembled back to back within one burst.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stream/cds.hpp"
#include "stream/commands.hpp"
#include "stream/decode.hpp"
#include "stream/dump.hpp"
#include "stream/encode.hpp"
#include "stream/frame.hpp"
#include "stream/output.hpp"
#include "stream/program.hpp"

namespace {

namespace commands = stream::commands;

constexpr int channels = 3;
// Returned by a step of the scan that did not end the run.
constexpr int go_on = -1;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: noise_scan COUNT\n"
               "Configures the front end and, for each ADC channel 0, 1 and 2, selects the channel\n"
               "and writes COUNT CDS difference frames (at least one) to \"hotpixel%%d.dro\" in the\n"
               "dense encoding. Runs the card's utilities in the working directory.\n"
               "Exit status: 0 when all three channels are done; 1 when a dump has no first pixel\n"
               "or a file cannot be opened, read or written; 2 for a usage error; 128 + the signal\n"
               "number when stopped by SIGINT or SIGTERM (the file then holds whole frames only).\n");
}

// One run of the scan. The three frames, the dump reader and the output are set up once.
class Scan {
 public:
  explicit Scan(const char* count_text) : count_text_(count_text) {}

  // Runs the front-end start-up and the three channels; the exit status.
  int run() {
    for (const char* line : {commands::download_resetsram, commands::pause, commands::download_frame})
      if (const int status = command(line); status != go_on) return status;
    for (int c = 0; c < channels; ++c)
      if (const int status = channel(c); status != go_on) return status;
    return stream::exit_ok;
  }

 private:
  // Runs one utility line; go_on, or the status of a stop requested meanwhile.
  int command(const char* line) {
    commands::run(line);
    return stop_requested();
  }

  int stop_requested() { return stream::stop_requested() != 0 ? stop() : go_on; }

  // Ends the run on a requested stop: the current file keeps its whole frames.
  int stop() {
    const int sig = stream::stop_requested();
    if (!out_.is_open()) {
      dump_.close();
      stream::complain("stopped by %s", stream::signal_name(sig));
      return 128 + sig;
    }
    const int status = close_output(128 + sig);
    if (status != 128 + sig) return status;
    stream::complain("stopped by %s; %s holds %d frames", stream::signal_name(sig),
                     out_.path().c_str(), count_);
    return status;
  }

  // Closes the dump and the channel's file; status, or 1 when the file's close failed.
  int close_output(int status) {
    dump_.close();
    if (!out_.close()) {
      stream::complain("cannot write %s: %s (it holds %d whole frames)", out_.path().c_str(),
                       std::strerror(errno), count_);
      return stream::exit_failure;
    }
    return status;
  }

  // Set-up of channel c, then acquisitions until its file holds its count.
  int channel(int c) {
    commands::lanepick(c);
    if (const int status = stop_requested(); status != go_on) return status;
    for (const char* line : {commands::rorc_reset, commands::siu_reset, commands::download_adc,
                             commands::pause, commands::download_frame, commands::pause})
      if (const int status = command(line); status != go_on) return status;

    requested_ = stream::count_argument(count_text_);
    count_ = 0;
    char name[24];
    std::snprintf(name, sizeof name, "hotpixel%d.dro", c);
    if (!out_.open(name)) {
      stream::complain("cannot create %s: %s", name, std::strerror(errno));
      return stream::exit_failure;
    }
    // At least one acquisition; then another while count <= N - 1, written as count < N so that
    // N - 1 cannot overflow.
    do {
      if (const int status = acquire(); status != go_on) return status;
    } while (count_ < requested_);
    return close_output(go_on);
  }

  // One acquisition: resets, receive, then the dump's bursts until it is used up or the channel
  // has its count.
  int acquire() {
    for (const char* line : {commands::rorc_reset, commands::siu_reset, commands::receive})
      if (const int status = command(line); status != go_on) return status;
    if (!dump_.open(commands::dump_file)) {
      stream::complain("cannot open %s: %s", commands::dump_file, std::strerror(errno));
      return close_output(stream::exit_failure);
    }
    stream::wait(dump_);
    if (!stream::findfirst(dump_)) {
      if (const int status = input_failed(); status != go_on) return status;
      std::fputs("Data received in kvz.dro is wrong!!!!!!!!!! ", stdout);
      return close_output(stream::exit_failure);
    }
    bool have_previous = false;
    for (;;) {
      if (stream::tolerant::eat(current_, dump_) == 1) {
        if (!have_previous) {
          stream::copy(current_, previous_);
          have_previous = true;
        } else {
          stream::plain::cut(previous_, current_, difference_);
          if (stream::dense::pushs(difference_, out_) != 1) {
            stream::complain("cannot write %s: %s (it holds %d whole frames)", out_.path().c_str(),
                             std::strerror(errno), count_);
            dump_.close();
            out_.close();
            return stream::exit_failure;
          }
          stream::copy(current_, previous_);
          if (++count_ >= requested_) break;
        }
        if (const int status = stop_requested(); status != go_on) return status;
      } else {
        // The frame broke off or the dump ended: drop it and synchronise again.
        have_previous = false;
        if (const int status = input_failed(); status != go_on) return status;
        if (!stream::findfirst(dump_)) {
          if (const int status = input_failed(); status != go_on) return status;
          break;
        }
      }
    }
    std::printf("There are %d events\n", count_);
    dump_.close();
    return stop_requested();
  }

  // go_on when the dump's input ended at the end of the file; otherwise the status of the stop
  // or of the read error that ended it.
  int input_failed() {
    if (dump_.stopped()) return stop();
    if (const int error = dump_.error(); error != 0) {
      stream::complain("cannot read %s: %s", commands::dump_file, std::strerror(error));
      return close_output(stream::exit_failure);
    }
    return go_on;
  }

  const char* count_text_;
  int requested_ = 0;
  int count_ = 0;
  stream::Frame current_{}, previous_{}, difference_{};
  stream::Dump dump_;
  stream::Output out_;
};

}  // namespace

int main(int argc, char** argv) {
  stream::set_program_name("noise_scan");
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return stream::exit_ok;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("noise_scan %s\n", PIXDAQ_VERSION);
    return stream::exit_ok;
  }
  if (argc < 2) {
    usage(stderr);
    return stream::exit_usage;
  }
  stream::install_stop_handlers();
  static Scan scan(argv[1]);  // three frames are too large for the stack
  return scan.run();
}
