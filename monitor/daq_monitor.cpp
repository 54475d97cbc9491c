// daq_monitor: watches a working directory while the recorders grow their files, and serves a
// page that shows them live.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "export/gain_file.hpp"
#include "formats/geometry.hpp"
#include "monitor/control/control.hpp"
#include "monitor/http/control.hpp"
#include "monitor/http/json.hpp"
#include "monitor/http/login.hpp"
#include "monitor/http/server.hpp"
#include "monitor/model/alarms.hpp"
#include "monitor/model/watch.hpp"
#include "program/options.hpp"
#include "program/program.hpp"

namespace {

constexpr const char* usage_text =
    "Usage: daq_monitor [DIR] [OPTION]...\n"
    "  or:  daq_monitor --control [DIR] [OPTION]...\n"
    "Serves a page that shows the files of DIR live while the recorders write them: the files "
    "the toolkit knows with their kind, frames and state; for the file chosen (by default the "
    "one that grew last) the frames written, frames/s and MB/s, whether it still grows, the "
    "picture of its latest whole frame and the mean and RMS of its last 300 frames; the "
    "pictures and hot pixels of noise maps and of the noise mask; the tail of emulator.log. "
    "Without --control it reads only: nothing in DIR is changed. Serves nothing but the page and "
    "the files of DIR whose kind the toolkit knows.\n"
    "\n"
    "Arguments:\n"
    "  DIR                the working directory to watch (default: the current directory)\n"
    "Options:\n"
    "  -p, --port P       the TCP port, 0 to 65535; 0 picks a free one (default 8080)\n"
    "  -b, --bind ADDR    the numeric IPv4 or IPv6 address to listen on (default 127.0.0.1, this "
    "machine only; 0.0.0.0 or :: for every network)\n"
    "  --allow-host NAME  a further name (or address) under which clients reach this machine, such "
    "as a DNS alias; may be given more than once. Requests naming any other host are refused\n"
    "  --geometry GEO     the sensor's geometry the pictures are drawn in (default: DIR/geometry.conf, "
    "or else 264 rows of 320 columns, pixel = row * 320 + column)\n"
    "  --calibration CAL  the gain that frame_calibrate found (its JSON file): the page can show "
    "the values of CDS frames, of a frame less its pedestals, of the noise and of noise maps in "
    "electrons (default: the current calibration of DIR's run catalogue, the one daq_run "
    "--calibration marks or else the newest, when there is one)\n"
    "  --control          run control from the page, behind a login: start and stop runs through "
    "daq_run (found beside daq_monitor), run the plans of DIR/plans, change adc.dro, frame.dro and "
    "resetsram.dro between runs. Prints the login's URL, with its token, on standard output; every "
    "request needs the login\n"
    "  --on-alarm P       run program P (no shell, no arguments) each time an alarm is raised or "
    "cleared, the alarm in its environment (PIXDAQ_ALARM_STATE, _CONDITION, _SEVERITY, _FILE, _RUN, "
    "_TEXT); killed after 10 s\n"
    "\n"
    "Prints the URL it serves on standard error. Stops on SIGINT (Ctrl-C) or SIGTERM; a run started "
    "from the page goes on.\n"
    "\n"
    "Exit status: 128 + the signal number after a stop (130, 143); 1 when DIR cannot be opened, "
    "the geometry file or the calibration cannot be read or is in error, or the address cannot be "
    "listened on; 2 for a usage error.\n";

bool numeric_address(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

// Sets everything up on this thread, in an order that matters: options, controller, lowered
// priority, watcher, geometry and calibration, blocked signals, server, then the alarm keeper.
// Only after that do the two threads of this function start, one for the alarms and one for the
// server, so an early return before them has neither to join. This thread then waits for a stop
// signal or the server's end and takes both threads down.
int main(int argc, char** argv) {
  program::start();
  program::set_name("daq_monitor");
  std::string dir = ".";
  int port = 8080;
  std::string bind = "127.0.0.1";
  std::vector<std::string> allowed;
  bool control = false;

  program::Options options(usage_text);
  options.add_option("DIR", dir);
  options.add_option("--port,-p", port)->check(CLI::Range(0, 65535).description(""));
  options.add_option("--bind,-b", bind);
  // Each --allow-host takes one value and repeated ones add up. Without allow_extra_args(false)
  // the list would go on taking words, and in "--allow-host daq /data" it would swallow DIR.
  options.add_option("--allow-host", allowed)->allow_extra_args(false)->take_all();
  std::string on_alarm;
  options.add_option("--on-alarm", on_alarm);
  std::string geometry_file;
  options.add_option_function<std::string>("--geometry", [&](const std::string& text) {
    // An empty name is refused because an empty geometry_file means further down that the option
    // was not given; it would quietly select the geometry of DIR.
    if (text.empty()) throw program::UsageError("--geometry needs a file name");
    geometry_file = text;
  });
  std::string calibration_file;
  options.add_option_function<std::string>("--calibration", [&](const std::string& text) {
    // Likewise, an empty calibration_file stands for no option and leads to the catalogue's
    // calibration.
    if (text.empty()) throw program::UsageError("--calibration needs a file name");
    calibration_file = text;
  });
  options.add_flag("--control", control);
  // A value here is the exit status of a command line already dealt with, so nothing is opened or
  // started.
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  if (!numeric_address(bind))
    return program::usage_error("--bind needs a numeric IPv4 or IPv6 address: " + bind);

  // The controller's thread, which starts the runs, is made before the monitor lowers its
  // priority (on Linux each thread has its own), so that a run starts at the priority the
  // monitor was started with.
  std::optional<monitor::control::Controller> controller;
  // Declared outside the block below, like the controller, so that both last until main returns;
  // they stay empty without --control.
  std::optional<monitor::http::Login> login;
  if (control) {
    const std::optional<std::string> launcher = monitor::control::launcher_beside_self();
    if (!launcher) {
      program::complain("--control needs daq_run beside daq_monitor");
      return program::exit_failure;
    }
    std::error_code dir_ec;
    const std::string absolute = std::filesystem::absolute(dir, dir_ec).lexically_normal().string();
    // The controller gets the directory as an absolute path, which does not hang on the current
    // directory; when that cannot be found, the path is passed as it was given.
    controller.emplace(dir_ec ? dir : absolute, *launcher);
    login.emplace();
  }

  // The recorders come first: the monitor yields the processor to them when both want it.
  errno = 0;
  // nice returns the new value, and -1 is a valid one: from -11, adding 10 gives -1. Only errno,
  // cleared just before, tells a failure. A failure is reported and the monitor goes on at its old
  // priority.
  if (::nice(10) == -1 && errno != 0)
    program::complain("cannot lower its priority: %s", std::strerror(errno));

  monitor::model::Watcher watcher;
  // The function given is handed the watcher's messages, which go out as complaints.
  if (!watcher.open(dir, [](const std::string& news) { program::complain("%s", news.c_str()); })) {
    program::complain("cannot open %s: %s", dir.c_str(), std::strerror(errno));
    return program::exit_failure;
  }
  std::error_code ec;
  const std::filesystem::path shown = std::filesystem::absolute(dir, ec).lexically_normal();
  // A path that ends in a slash has no file name, and its parent is the same path without the
  // slash: DIR "." in /data/run becomes "/data/run/" and is shown as "/data/run". The root has no
  // file name either and is kept as it is.
  const std::string label =
      shown.has_filename() || shown == shown.root_path() ? shown.string() : shown.parent_path().string();

  // The geometry the pictures are drawn in, read once: a bad one is told at the start, never
  // taken quietly for the default.
  formats::Geometry geometry;
  std::string geometry_source, why;
  bool found = false;
  // Only the search in the directory sets found. A file named by --geometry is told apart by its
  // name not being empty, and with neither the source stays empty, which means the default
  // geometry.
  const bool read = geometry_file.empty() ? formats::geometry_of_directory(dir, geometry, why, found)
                                          : formats::load_geometry(geometry_file, geometry, why);
  if (!read) {
    program::complain("%s", why.c_str());
    return program::exit_failure;
  }
  if (!geometry_file.empty())
    geometry_source = geometry_file;
  else if (found)
    geometry_source = (std::filesystem::path(ec ? dir : label) / formats::geometry_file).string();

  // The calibration the page may show values in electrons by, read once: the file given, else
  // the current calibration of DIR's run catalogue, when it holds one.
  std::string calibration = "null";
  // The two sources differ in how a failure counts: a file named on the command line that cannot
  // be read ends the program, while a catalogue that gives no calibration leaves the text "null".
  std::optional<nexus::GainFile> gain;
  if (!calibration_file.empty()) {
    gain = nexus::read_gain_file(calibration_file, why);
    if (!gain) {
      program::complain("%s", why.c_str());
      return program::exit_failure;
    }
  } else {
    // Takes the reason for finding nothing and is not shown, since a directory without a
    // calibration is an ordinary case.
    std::string none;
    gain = nexus::read_gain_of_catalogue(std::filesystem::path(dir) / catalogue::default_file, none);
  }
  if (gain) {
    // Written on one line (indent -1). The replace handler puts a substitute character for bytes
    // that are not UTF-8, which a file name may hold; the default handler would throw.
    calibration = nlohmann::json{{"file", gain->file},
                                 {"run", gain->run ? nlohmann::json(*gain->run) : nlohmann::json(nullptr)},
                                 {"made", gain->made},
                                 {"from", gain->from},
                                 {"modified", gain->modified},
                                 {"electrons_per_adc", gain->electrons_per_adc},
                                 {"electrons_per_adc_error", gain->electrons_per_adc_error},
                                 {"adc_per_electron", gain->adc_per_electron},
                                 {"adc_per_electron_error", gain->adc_per_electron_error}}
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // The stop signals are taken by this thread alone, with sigwait; every other thread, started
  // below, inherits them blocked.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // The mask is set before the server and alarm threads are made, because a thread takes over the
  // mask of the one that creates it. sigtimedwait below also needs the signals blocked, or their
  // default action would end the process.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The server is given its settings, and the control routes when there are any, before it is
  // bound and run.
  monitor::http::Server server(watcher, ec ? dir : label);
  server.allow_hosts(allowed);
  server.set_geometry(std::move(geometry), geometry_source);
  server.set_calibration(std::move(calibration));
  std::optional<monitor::http::ControlRoutes> routes;
  if (control) {
    routes.emplace(*controller, *login);
    server.enable_control(*routes);
  }
  // Binding comes before any URL is printed: with port 0 the number is known only from the result,
  // and a busy port ends the program before it claims to be watching.
  const std::optional<int> bound = server.bind(bind, port);
  if (!bound) {
    // Kept at once, since building the message may change errno. Zero means no system error was
    // left to name, and the general text is used.
    const int e = errno;
    program::complain("cannot listen on %s: %s", monitor::http::url_of(bind, port).c_str(),
                      e ? std::strerror(e) : "the address is not on this machine or the port is in use");
    return program::exit_failure;
  }
  // The port really bound, which differs from the one asked for when that was 0.
  if (login) login->set_port(*bound);
  const std::vector<std::string> urls = server.urls();
  std::fprintf(stderr, "daq_monitor: watching %s on %s\n", (ec ? dir : label).c_str(), urls.front().c_str());
  // Starts at 1 because the first URL is in the line above.
  for (std::size_t i = 1; i < urls.size(); ++i)
    std::fprintf(stderr, "daq_monitor: also on %s\n", urls[i].c_str());
  // The two warnings exclude each other, and neither is given for a loopback address: without
  // --control the risk told is open reading, with it the unencrypted login.
  if (!monitor::http::loopback_address(bind) && !control)
    std::fprintf(stderr,
                 "daq_monitor: warning: anyone on the network who can reach port %d can read this page "
                 "and the files it shows; there is no login\n",
                 *bound);
  if (!monitor::http::loopback_address(bind) && control)
    std::fprintf(stderr,
                 "daq_monitor: warning: the page and its login go over the network unencrypted (plain "
                 "http): reach it through an ssh tunnel\n");
  std::fflush(stderr);
  // The token goes to standard output only, once: never to a log or a file.
  if (login) {
    std::printf("daq_monitor: run control: log in at %s?token=%s\n", urls.front().c_str(),
                login->token().c_str());
    // The output may be buffered, so a failed write can show only at the flush. Without the
    // printed token nobody could log in, so the program ends here instead of serving a page that
    // stays shut.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      program::complain("cannot write the login URL to standard output: %s", std::strerror(errno));
      return program::exit_failure;
    }
  }

  // The alarms, kept while nobody looks: told on stderr, in the catalogue's alarm log, and to
  // the user's command.
  const std::filesystem::path watched = std::filesystem::absolute(dir, ec);
  const auto warn = [](const std::string& text) { program::complain("warning: %s", text.c_str()); };
  // Made before the keeper, which is given its address, and so destroyed after it.
  monitor::model::References references(watcher, watched);
  monitor::model::AlarmKeeper keeper(
      watcher, watched,
      [&](const monitor::model::Alarm& a, bool raised) {
        program::complain("alarm %s: %s", raised ? "raised" : "cleared", a.text.c_str());
        // Both raising and clearing are logged, but only a raised alarm hands its log number back
        // to the keeper, under the alarm's id. When logging gives no number, the keeper is told
        // nothing and the user's command still runs.
        const std::optional<long long> logged = monitor::model::log_alarm(watched, a, raised, warn);
        if (raised && logged) keeper.logged(a.id, *logged);
        if (!on_alarm.empty())
          monitor::model::run_alarm_command(on_alarm, a, raised, std::chrono::seconds(10), warn);
      },
      warn, &references);
  // The standing alarms are asked for at each call, so the answer is the state of that moment and
  // not of the start.
  server.alarms_from([&keeper] { return monitor::http::alarms_json(keeper.standing()); });
  server.references_from(references);
  server.trends_from(watched);
  // The two changes a client may ask for, an alarm acknowledged and a reference set, each with the
  // client's address. They act on the same keeper, watcher and directory as the alarm thread.
  server.changes_from(
      [&](long long id, const std::string& address) {
        return monitor::model::acknowledge_alarm(keeper, watched, id, address);
      },
      [&](const std::string& name, const std::string& address) {
        return monitor::model::set_reference(watcher, watched, name, address);
      });
  std::atomic<bool> keeping_stop{false};
  // keeping_stop is how this thread is told to end; it is set only after the server has finished.
  std::thread keeping([&] { keeper.run(keeping_stop); });

  std::atomic<bool> served{false}, ended{false};
  std::thread serving([&] {
    served = server.run();
    // Set after run() has returned for whatever reason, so that the loops below notice a server
    // that ended by itself.
    ended = true;
  });
  int sig = 0;
  while (!ended) {
    const timespec tick{0, 200 * 1000 * 1000};
    // Returns the signal's number, or -1 when 200 ms pass without one. The timeout is what lets
    // the loop look at ended again; a plain sigwait would sleep on after the server had gone.
    const int s = ::sigtimedwait(&stops, nullptr, &tick);
    if (s > 0) {
      sig = s;
      break;
    }
  }
  // stop() takes effect once the server listens; it may not have begun yet.
  while (!ended) {
    server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The server goes first because its handlers use the keeper; only then is the keeper stopped.
  // Both threads must be joined before main returns, as destroying a joinable std::thread
  // terminates the program and they use objects that live in this function.
  serving.join();
  keeping_stop = true;
  keeping.join();
  // No signal was taken, so the wait ended because the server did: a failure, not a stop.
  if (sig == 0) {
    program::complain("the server ended unexpectedly");
    return program::exit_failure;
  }
  program::complain("stopped by %s", program::signal_name(sig));
  // SIGINT is 2 and SIGTERM 15, which gives 130 and 143.
  return 128 + sig;
}
