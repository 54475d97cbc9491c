// frame_export: the toolkit's files in one HDF5 file laid out as NeXus, for h5py, HDFView, ROOT
// and the NeXus tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "export/export.hpp"
#include "export/gain_file.hpp"
#include "export/hdf5.hpp"
#include "formats/kinds.hpp"
#include "program/files.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "program/progress.hpp"
#include "program/whole_file.hpp"

namespace {

constexpr const char* usage_text = R"(Usage: frame_export FILE... -o OUT.h5 [OPTION]...
Writes the frames, events, noise maps and masks of the toolkit's files into one HDF5 file laid
out as NeXus: each FILE becomes the group /entry_K (K counting from 0 in the order given), an
NXentry holding the NXdata group "data", whose signal holds the samples by pixel (position p is
pixel p, as in the noise maps), with the file's facts as attributes.

Arguments:
  FILE              a frame file, burst file, noise scan file, noise map or noise mask
Options:
  -o, --output OUT  the HDF5 file to write (required); a pipe, FIFO or /dev/stdout gets the
                    file once complete, made in $TMPDIR first
  --frames A:B      export frames A to B - 1 of each frame file (in burst files: events),
                    counting from 0; A: runs to the end, :B from the start
  --compression C   gzip (the default: shuffle, then deflate) or none
  --level N         the deflate level, 0 to 9 (default 1)
  --threads N       threads that deflate frames, 1 to 64 (default: half the cores, at most 8)
  --kind KIND       read every FILE as KIND instead of telling its kind from its name; KIND is
                    text, sparse, dense, burst-text, burst-sparse, noise-scan, map or mask
  --db FILE         the run catalogue to take each FILE's run record from (default: the
                    "runs.sqlite" beside each FILE, when there is one)
  --geometry GEO    the sensor's geometry (default: the geometry.conf beside each FILE, where
                    its run was taken, or else 264 rows of 320 columns, pixel = row * 320 +
                    column)
  --calibration CAL the gain that frame_calibrate found (its JSON file): told in each entry's
                    detector (electrons per ADC count and ADC counts per electron, with errors)
  --units U         adc (the default) or electrons: the images of CDS frame files and of noise
                    maps in electrons, as float32; the samples of /entry_K/data stay as the
                    files hold them, in ADC counts. Without --calibration the gain is the
                    current calibration of the run catalogue (--db, or the "runs.sqlite"
                    beside the first FILE): the one daq_run --calibration marks, else the
                    newest that frame_calibrate kept there
  --force           replace an existing OUT

Kinds by name, as frame_info tells them: *_raw_*.txt and *_cds_*.txt text frames (burst text
when the first line is "cccccccccc"), *_raw_d_*.bin and *_cds_d_*.bin dense, other *_raw_*.bin
and *_cds_*.bin sparse, hotpixelN.dro noise scan files, rmsN.dro noise maps, hot.dro the mask.
A burst_fixed_sparse file carries a raw sparse name: give --kind burst-sparse.

Layout: /entry_K/data/frames is int16 (frames, 84480), in burst files (events, 5, 84480) with
the trigger tag of each frame in /entry_K/trigger; pixels that a sparse file does not store
hold -32768 (the dataset's fill_value) and /entry_K/data/stored tells which pixels are
stored; a noise map is /entry_K/data/noise, float32 (84480); the mask is /entry_K/data/flags
with the boolean maps channel_0 to channel_2, and the table /entry_K/noisy_pixels. A damaged
file is exported up to its last whole frame (event) and says where it breaks. Where the run
catalogue that daq_run keeps knows the run that wrote a FILE, its record (program, arguments,
start, end, status, configuration hashes) goes into the entry's attributes "run_*".

Files: reads each FILE (regular files only) as it was when its export began: frames appended
meanwhile are left out (standard error says it grew); a FILE emptied, cut short, replaced or
written anew meanwhile is never called whole (its entry says "changed"). Writes OUT through a
temporary file beside it (".OUT.XXXXXX"), renamed over OUT once complete, so that a failure or
a stop leaves no OUT.
Exit status: 0 when OUT is written (a damaged FILE is told on standard error); 1 when OUT
exists without --force, a FILE cannot be read, or OUT cannot be written (then there is no OUT),
or when a FILE changed while it was exported (OUT then holds what was read of it before); 2 for
a usage error; 128 + N when stopped by signal N (SIGINT, SIGTERM, SIGHUP).
)";

// "A:B", "A:" or ":B", non-negative decimal numbers with A <= B.
bool parse_range(const std::string& text, long long& first, std::optional<long long>& last) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  auto number = [](std::string_view digits, long long& value) {
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  const std::string_view a = std::string_view(text).substr(0, colon);
  const std::string_view b = std::string_view(text).substr(colon + 1);
  first = 0;
  last.reset();
  if (!a.empty() && !number(a, first)) return false;
  if (!b.empty()) {
    long long end = 0;
    if (!number(b, end) || end < first) return false;
    last = end;
  }
  return true;
}

// Where OUT is written. A file name: a temporary beside it, renamed over it once complete
// (program::FileByName). A stream (a pipe or FIFO, a socket, a character device such as
// /dev/null, or the program's own standard output, as /dev/stdout names it): HDF5 writes by
// seeking about its file, which a stream cannot do, so the export is made in a temporary file of
// its own in $TMPDIR (or /tmp) that no name leads to, and copied to the stream once complete.
class Destination {
 public:
  ~Destination() { discard(); }

  // Makes the temporary for OUT at name; false after a diagnostic.
  bool create(const std::string& name, bool replace) {
    name_ = name;
    struct stat st {};
    const bool there = ::stat(name.c_str(), &st) == 0;
    struct stat standard {};
    const bool is_stdout = there && ::fstat(STDOUT_FILENO, &standard) == 0 && standard.st_dev == st.st_dev &&
                           standard.st_ino == st.st_ino;
    if (!there || (!is_stdout && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && !S_ISCHR(st.st_mode)))
      return file_.create(name.c_str(), replace);
    if (is_stdout && ::isatty(STDOUT_FILENO) != 0) {
      program::complain("%s is a terminal: an HDF5 file is not written to one; redirect it or name a file",
                        name.c_str());
      return false;
    }
    if (is_stdout) {
      stream_ = program::UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    } else {
      // Never waiting for a reader: a FIFO that nothing reads is refused at once.
      stream_ = program::UniqueFd(::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!stream_ && errno == ENXIO) {
        program::complain(
            "cannot write %s: %s", name.c_str(),
            S_ISFIFO(st.st_mode) ? "a FIFO that nothing reads" : "it cannot be opened for writing");
        return false;
      }
      if (stream_ && ::isatty(stream_.get()) != 0) {
        program::complain("%s is a terminal: an HDF5 file is not written to one; redirect it or name a file",
                          name.c_str());
        stream_.close();
        return false;
      }
    }
    if (!stream_) {
      program::complain("cannot write %s: %s", name.c_str(), std::strerror(errno));
      return false;
    }
    ::fcntl(stream_.get(), F_SETFL, ::fcntl(stream_.get(), F_GETFL) & ~O_NONBLOCK);
    const char* dir = std::getenv("TMPDIR");
    directory_ = dir && *dir ? dir : "/tmp";
    // The library opens its file by name; the name goes as soon as the library holds it open
    // (opened()), so that no end of the program leaves the file behind.
    temporary_ = directory_ + "/.frame_export.XXXXXX";
    temporary_fd_ = program::UniqueFd(::mkostemp(temporary_.data(), O_CLOEXEC));
    if (!temporary_fd_) {
      program::complain("cannot write %s: cannot make its temporary file in %s: %s", name.c_str(),
                        directory_.c_str(), std::strerror(errno));
      temporary_.clear();
      return false;
    }
    return true;
  }
  // The library has opened the temporary (or failed to).
  void opened() {
    if (stream_ && !temporary_.empty()) ::unlink(temporary_.c_str());
  }
  const std::string& temporary() const { return stream_ ? temporary_ : file_.temporary(); }
  bool is_temporary(int fd) const {
    if (!stream_) return file_.is_temporary(fd);
    struct stat a {
    }, b{};
    return ::fstat(fd, &a) == 0 && ::fstat(temporary_fd_.get(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
  }
  // Where a failure to write the temporary is to be looked for, for the message.
  std::string where() const {
    return stream_ ? " (it is made in " + directory_ + " first; TMPDIR names another place)" : "";
  }
  void discard() {
    file_.discard();
    opened();
    temporary_.clear();
    temporary_fd_.close();
    stream_.close();
  }
  // Once the library has closed the temporary: OUT in its place, or the export copied to the
  // stream. False after a diagnostic.
  bool commit() {
    if (!stream_) return file_.commit();
    // A reader that goes away is a failure told, not a death by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<char> buffer(1 << 20);
    for (off_t at = 0;;) {
      if (program::stop_requested()) return false;
      const ssize_t n = ::pread(temporary_fd_.get(), buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("cannot read its temporary file: ") + std::strerror(errno));
      if (n == 0) break;
      at += n;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(stream_.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) {
          if (program::stop_requested()) return false;
          continue;
        }
        if (w < 0) return fail(std::strerror(errno));
        done += w;
      }
    }
    temporary_fd_.close();
    if (!stream_.close()) return fail(std::strerror(errno));
    return true;
  }

 private:
  bool fail(const std::string& why) {
    program::complain("cannot write %s: %s", name_.c_str(), why.c_str());
    discard();
    return false;
  }

  std::string name_;
  program::FileByName file_;
  program::UniqueFd stream_;        // a stream: where the export goes once complete
  program::UniqueFd temporary_fd_;  // a stream: the temporary file the library writes
  std::string temporary_, directory_;
};

// Ends the program once OUT is given up: the library's own clean-up at exit would only write
// more into the removed temporary, and after a failed close it can crash.
[[noreturn]] void give_up(Destination& out, int status) {
  out.discard();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The run that wrote in's file, from the catalogue at db (default: "runs.sqlite" beside it),
// into in; nothing without a catalogue that knows it. A recorded file that is not in's (another
// file of that name, written since by a run not recorded) is left out, and said so.
void find_run(nexus::InputFile& in, const std::optional<std::filesystem::path>& db) {
  const std::filesystem::path& path = in.path;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path where = db ? *db : dir / catalogue::default_file;
  const std::string name = path.filename().string();
  std::string other;
  // The file as it is before the look, which the export must then find unchanged.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return;
  std::optional<catalogue::Run> run = catalogue::run_of_file(where, dir, name, &other);
  if (!run) {
    if (!other.empty()) program::complain("%s: %s: its record is left out", path.c_str(), other.c_str());
    return;
  }
  in.run = std::move(run);
  in.catalogue = where;
  in.recorded = before;
}

// The geometry that path's pixels are shown in: the file given, else the geometry.conf beside
// path, else the default; each file read once. False after a diagnostic.
bool geometry_of(const std::filesystem::path& path, const std::filesystem::path& given,
                 std::shared_ptr<const formats::Geometry>& geometry, std::string& source) {
  static std::map<std::string, std::pair<std::shared_ptr<const formats::Geometry>, std::string>> read;
  const std::string key =
      given.empty() ? (path.parent_path() / formats::geometry_file).string() : given.string();
  if (const auto it = read.find(key); it != read.end()) {
    std::tie(geometry, source) = it->second;
    return true;
  }
  auto g = std::make_shared<formats::Geometry>();
  std::string why;
  if (!formats::geometry_for(path, given, *g, source, why)) {
    program::complain("%s", why.c_str());
    return false;
  }
  geometry = std::move(g);
  read.emplace(key, std::make_pair(geometry, source));
  return true;
}

[[noreturn]] void stopped(Destination& out, const char* name) {
  const int sig = program::stop_requested();
  program::complain("stopped by %s; %s not written", program::signal_name(sig), name);
  give_up(out, 128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  program::start();
  program::set_name("frame_export");
  program::install_stop_handlers();
  std::vector<std::filesystem::path> files;
  std::string out_name;
  std::optional<formats::Kind> kind;
  nexus::ExportSettings settings;
  // Half the cores deflate, at most 8: the other half stays with the acquisition beside it.
  settings.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u));
  bool force = false;
  std::optional<int> level;
  bool compress = true;
  program::Options options(usage_text);
  options.add_option("-o,--output", out_name);
  options.add_option_function<std::string>("--frames", [&](const std::string& text) {
    if (!parse_range(text, settings.first, settings.last))
      throw program::UsageError("--frames takes A:B, A: or :B (frame numbers counting from 0, A <= B): " +
                                text);
  });
  options.add_option_function<std::string>("--compression", [&](const std::string& text) {
    if (text != "gzip" && text != "none")
      throw program::UsageError("--compression takes gzip or none: " + text);
    compress = text == "gzip";
  });
  options.add_option_function<std::string>("--level", [&](const std::string& text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '9')
      throw program::UsageError("--level takes 0 to 9: " + text);
    level = text[0] - '0';
  });
  options.add_option_function<std::string>("--threads", [&](const std::string& text) {
    int n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n < 1 || n > 64)
      throw program::UsageError("--threads takes 1 to 64: " + text);
    settings.threads = n;
  });
  options.add_option_function<std::string>("--kind", [&](const std::string& text) {
    kind = formats::kind_from_option(text);
    if (!kind) throw program::UsageError("unknown kind: " + text);
  });
  std::optional<std::filesystem::path> db;
  options.add_option_function<std::string>("--db", [&](const std::string& text) { db = text; });
  std::filesystem::path geometry_file;
  options.add_option_function<std::string>("--geometry", [&](const std::string& text) {
    if (text.empty()) throw program::UsageError("--geometry needs a file name");
    geometry_file = text;
  });
  std::filesystem::path calibration;
  options.add_option_function<std::string>("--calibration", [&](const std::string& text) {
    if (text.empty()) throw program::UsageError("--calibration needs a file name");
    calibration = text;
  });
  options.add_option_function<std::string>("--units", [&](const std::string& text) {
    if (text != "adc" && text != "electrons")
      throw program::UsageError("--units takes adc or electrons: " + text);
    settings.electrons = text == "electrons";
  });
  options.add_flag("--force", force);
  options.add_option("FILE", files);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  if (files.empty()) return program::usage_error("no FILE given");
  if (out_name.empty()) return program::usage_error("no OUT given: name it with -o OUT.h5");
  if (level && !compress) return program::usage_error("--level goes with --compression gzip");
  settings.level.reset();
  if (compress) settings.level = level.value_or(1);

  // Every kind is known before anything is made.
  std::vector<nexus::InputFile> inputs;
  for (const std::filesystem::path& path : files) {
    const std::optional<formats::Kind> k = kind ? kind : formats::guess_kind(path);
    if (!k) {
      program::complain("%s: the name tells no kind; give it with --kind", path.c_str());
      std::fprintf(stderr, "Try '%s --help'.\n", program::name());
      return program::exit_usage;
    }
    inputs.push_back({path, *k});
    find_run(inputs.back(), db);
    if (!geometry_of(path, geometry_file, inputs.back().geometry, inputs.back().geometry_file))
      return program::exit_failure;
  }

  // OUT may replace a file, but never one of the inputs (a slip of the keyboard would lose it).
  struct stat target {};
  if (::stat(out_name.c_str(), &target) == 0) {
    for (const nexus::InputFile& in : inputs) {
      struct stat st {};
      if (::stat(in.path.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
        program::complain("%s is the input %s: it is not replaced", out_name.c_str(), in.path.c_str());
        std::fprintf(stderr, "Try '%s --help'.\n", program::name());
        return program::exit_usage;
      }
    }
  }

  if (settings.electrons && calibration.empty()) {
    // The directory's current calibration, from the catalogue of the first FILE.
    const std::filesystem::path& first = inputs.front().path;
    const std::filesystem::path where =
        db ? *db : (first.has_parent_path() ? first.parent_path() : ".") / catalogue::default_file;
    std::string none;
    const std::optional<nexus::GainFile> current = nexus::read_gain_of_catalogue(where, none);
    if (!current)
      return program::usage_error(
          "--units electrons needs --calibration CAL, the gain that frame_calibrate "
          "found, or a calibration in the run catalogue: " +
          none);
    std::fprintf(stderr, "%s: in electrons by %s\n", program::name(), current->file.c_str());
    settings.gain = nexus::Gain{current->electrons_per_adc,
                                current->electrons_per_adc_error,
                                current->adc_per_electron,
                                current->adc_per_electron_error,
                                current->file,
                                current->from};
  }
  if (!calibration.empty()) {
    std::string why;
    const std::optional<nexus::GainFile> read = nexus::read_gain_file(calibration, why);
    if (!read) {
      program::complain("%s", why.c_str());
      return program::exit_failure;
    }
    settings.gain = nexus::Gain{read->electrons_per_adc,
                                read->electrons_per_adc_error,
                                read->adc_per_electron,
                                read->adc_per_electron_error,
                                read->file,
                                read->from};
  }

  nexus::h5::quiet();
  Destination out;
  if (!out.create(out_name, force)) return program::exit_failure;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string created = nexus::utc_time(now.tv_sec, now.tv_nsec);

  nexus::h5::Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (access) {
    H5Pset_fclose_degree(access.get(), H5F_CLOSE_STRONG);
    // The file format of HDF5 1.10: its index of a growing dataset's chunks (an extensible
    // array) takes the same memory for any number of frames, where the older B-tree grows with
    // them. Readers need HDF5 1.10 or later (h5py, HDFView 3, the NeXus tools of today).
    H5Pset_libver_bounds(access.get(), H5F_LIBVER_V110, H5F_LIBVER_V110);
    // The temporary is locked already, by the lock that tells a live export from a killed one.
    H5Pset_file_locking(access.get(), false, true);
  }
  nexus::h5::Handle file(H5Fcreate(out.temporary().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()),
                         H5Fclose);
  out.opened();
  auto output_failed = [&](const std::string& why) {
    program::complain("cannot write %s: %s%s", out_name.c_str(), why.c_str(), out.where().c_str());
    give_up(out, program::exit_failure);
  };
  if (!file) output_failed(nexus::h5::last_error());
  // The library opened the file by name: it must be the temporary made for it.
  int* fd = nullptr;
  if (H5Fget_vfd_handle(file.get(), access.get(), reinterpret_cast<void**>(&fd)) < 0 || !fd ||
      !out.is_temporary(*fd))
    output_failed("the temporary file was replaced while it was opened");
  if (!nexus::describe_file(file.get(), std::filesystem::path(out_name).filename().string(), created))
    output_failed(nexus::h5::last_error());

  program::ProgressLine progress;
  int input = 0;  // of those the progress line tells
  const char* progress_unit = "frames";
  settings.stopped = [] { return program::stop_requested() != 0; };
  // The file's pages go to the disk as the export goes, so that the sync before the rename has
  // little left to wait for.
  const int out_fd = *fd;
  long long started_writeback = 0;
  settings.progress = [&](long long done, long long total, long long bytes) {
    if (progress.due()) {
      const double seconds = progress.seconds();
      progress.show("%s: %d of %d, %s: %lld of %lld %s, %.1f MB/s", program::name(), input + 1,
                    static_cast<int>(inputs.size()),
                    inputs[static_cast<std::size_t>(input)].path.filename().c_str(), done, total,
                    progress_unit, seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    }
    if (bytes - started_writeback >= (16LL << 20) || bytes < started_writeback) {
      ::sync_file_range(out_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      started_writeback = bytes;
    }
  };
  bool changed = false;  // an input changed while it was exported
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const nexus::InputFile& in = inputs[i];
    const bool burst = formats::frames_per_event(in.kind) > 1;
    input = static_cast<int>(i);
    progress_unit = burst ? "events" : "frames";
    progress.start();
    nexus::Exported done;
    try {
      done = nexus::export_input(file.get(), static_cast<int>(i), in, settings, created);
    } catch (const std::bad_alloc&) {
      out.discard();
      program::out_of_memory();
    } catch (const std::system_error& e) {  // no thread for a worker
      output_failed(e.what());
    }
    progress.clear();
    if (done.outcome == nexus::Outcome::stopped) stopped(out, out_name.c_str());
    if (done.outcome == nexus::Outcome::output_failed) output_failed(done.why);
    if (done.outcome == nexus::Outcome::input_failed) {
      program::complain("%s: %s; %s not written", in.path.c_str(), done.why.c_str(), out_name.c_str());
      give_up(out, program::exit_failure);
    }
    const char* unit = !formats::holds_frames(in.kind) ? "" : burst ? "event" : "frame";
    if (!done.change.empty()) {
      // What was read is kept (it may be all there is left of the file), and the status tells
      // that OUT is not an export of the file as it is now.
      changed = true;
      if (*unit)
        program::complain(
            "%s changed while it was exported: %s; %s holds the %lld whole %s%s read before, its "
            "entry marked changed",
            in.path.c_str(), done.change.c_str(), out_name.c_str(), done.items, unit,
            done.items == 1 ? "" : "s");
      else
        program::complain("%s changed while it was exported: %s; its entry in %s is marked changed",
                          in.path.c_str(), done.change.c_str(), out_name.c_str());
    } else if (done.size_now && *done.size_now > done.size) {
      program::complain(
          "%s grew while it was exported (it is now %lld bytes): exported as it was when its export "
          "began, %lld bytes",
          in.path.c_str(), *done.size_now, done.size);
    }
    if (!done.why.empty()) {
      if (*unit)
        program::complain("%s: %s; exported the %lld whole %s%s before it", in.path.c_str(), done.why.c_str(),
                          done.items, unit, done.items == 1 ? "" : "s");
      else
        program::complain("%s: %s; exported what it holds before that", in.path.c_str(), done.why.c_str());
    }
  }
  if (!file.close()) output_failed(nexus::h5::last_error());
  if (program::stop_requested()) stopped(out, out_name.c_str());
  if (!out.commit()) {
    if (program::stop_requested()) stopped(out, out_name.c_str());
    return program::exit_failure;
  }
  return changed ? program::exit_failure : program::exit_ok;
}
