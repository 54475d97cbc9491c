// Watching the toolkit's files in one working directory while the recorders grow them: the list
// of the files whose kind the toolkit knows, the figures of one file (whole frames, rates, the
// mean and RMS of its newest frames), its views and verdict, the values the page draws of a
// frame, a noise map or the noise mask, and the tail of the card utilities' log.
//
// Every read of the directory's files goes through this module. A file is opened only by a name
// taken from a listing of the directory, relative to the directory, never through a symbolic
// link, and only when it is a regular file of a known kind. Frames and events have fixed sizes
// in every kind, so an update seeks to the frames it needs: its cost does not grow with the file.
// The recorders append whole frames, so the whole frames present always form a consistent run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/reader.hpp"
#include "inspect/stats.hpp"
#include "monitor/model/recorders.hpp"
#include "monitor/model/summary.hpp"
#include "monitor/model/values.hpp"
#include "monitor/model/verdict.hpp"
#include "monitor/model/views.hpp"
#include "program/files.hpp"

namespace monitor::model {

// How far the figures reach and how much one update may read.
struct Limits {
  int chart_frames = 300;                          // frames of the mean/RMS chart
  long long read_bytes = 16LL << 20;               // frame bytes one update reads at most for the chart
  std::chrono::milliseconds analysis_time{150};    // one update adds frames to the views at most this long
  long long analysis_bytes = 1LL << 30;            // and at most these frame bytes
  long long analysis_reach = 20000;                // for views at most so many frames behind
  std::chrono::milliseconds refresh{250};          // figures are re-read at most this often
  std::chrono::milliseconds rate_window{5000};     // frames/s and MB/s are taken over this span
  std::chrono::milliseconds growing_within{2000};  // a file that changed this recently is growing
  std::size_t max_files = 1000;                    // files listed at most (the newest)
  std::size_t tracked_files = 8;                   // files whose figures are kept at once
  std::chrono::milliseconds forget_after{10000};   // figures of a file nobody asked for are dropped
  std::size_t log_bytes = 16384;                   // bytes of the log's tail served
};

// The state of a file's contents.
enum class State {
  whole,      // holds whole frames (values, lines) only
  writing,    // its last frame is incomplete and the file is still growing
  cut_short,  // its last frame (or the map) is incomplete and the file no longer grows
  damaged,    // departs from its format (told in FileInfo::problem)
};

// "whole", "writing", "cut short" or "damaged".
const char* state_name(State state);

// One file of the directory whose kind the toolkit knows.
struct FileInfo {
  std::string name;
  formats::Kind kind = formats::Kind::dense;
  long long size = 0;
  long long frames = 0;  // whole frames (in burst files: of whole events); 0 for maps and masks
  long long events = 0;  // whole events in burst files, otherwise equal to frames
  long long values = 0;  // whole values of a noise map, well-formed lines of a mask
  State state = State::whole;
  std::string problem;   // where and what, when the state is cut short or damaged
  bool growing = false;  // changed within Limits::growing_within (see changed_ns)
  double age = 0;        // seconds since the last change
  std::int64_t mtime_ns = 0;
  // When it last changed, by this machine's clock: its modification time when first seen (but
  // never later than that moment), then each moment a change was seen. Its age and growth, and
  // which file grew last, go by this, so that a stamp from a clock elsewhere misleads nothing.
  std::int64_t changed_ns = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t head = 0;  // a hash of its first bytes, which a new run under the name changes
                           // (taken by the listing only for text and for files found damaged)
};

// The known files of the directory, as the page lists them.
struct Listing {
  // In name order: every known file, or the Limits::max_files newest when there are more.
  std::vector<FileInfo> files;
  std::size_t known = 0;              // known files in the directory
  std::optional<std::string> newest;  // the newest frame file, else the newest of any kind
  bool gone = false;                  // the directory is gone (deleted or moved away)
};

// Mean and RMS of one frame.
struct Point {
  long long frame = 0;
  double mean = 0;
  double rms = 0;
};

// A pixel of a noise map or mask worth a look.
struct HotPixel {
  long long pixel = 0;     // index in the map or mask
  double value = 0;        // map: its noise
  std::uint8_t flags = 0;  // mask: channel flags (bit 2 channel 0, bit 1 channel 1, bit 0 channel 2)
};

// The figures of one file.
struct Status {
  FileInfo file;
  std::optional<double> frames_per_second;  // over the last Limits::rate_window; nothing while unknown
  std::optional<double> megabytes_per_second;
  std::optional<long long> latest;  // the latest whole frame
  inspect::Stats latest_stats;      // of the latest whole frame
  std::vector<Point> chart;         // the newest frames read, in frame order, at most chart_frames
  long long chart_first = 0;        // the first frame the chart spans
  // Noise maps and masks.
  inspect::Stats values;                // map: of the values that are not NaN
  long long nan = 0;                    // map: NaN values
  std::optional<int> channel;           // map: the ADC channel its name tells
  std::vector<HotPixel> hot;            // map: the noisiest pixels; mask: its pixels (at most max_hot)
  std::array<long long, 3> channels{};  // mask: pixels flagged in channel 0, 1, 2
  double common_noise = 0;              // frames: the median pixel's noise over the frames added
  long long analysed = 0;               // frames: the frames added to the views (the first ones)
};

// Hot pixels listed at most.
inline constexpr std::size_t max_hot = 200;

// Watches one directory. Every member may be called from any thread.
class Watcher {
 public:
  explicit Watcher(Limits limits = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Opens dir for watching. False with errno set when it cannot be opened as a directory.
  // When the directory at that path is deleted, moved away or replaced, the watcher follows
  // the path: it lists nothing, and says that the directory is gone, until a directory is there
  // again, which it then watches. tell, when given, hears of each such change in a line.
  bool open(const std::filesystem::path& dir, std::function<void(const std::string&)> tell = {});
  // The directory's known files, brought up to date at most every Limits::refresh. The
  // directory is read again only when it changed (inotify tells, or without inotify its
  // modification time), and a file looked at again only when it changed.
  Listing listing();
  // The known file of that name, whether the listing shows it or not.
  std::optional<FileInfo> find(std::string_view name);
  // The figures of the listed file name, brought up to date at most every Limits::refresh.
  std::optional<Status> status(std::string_view name);
  // The last Limits::log_bytes of the card utilities' log ("emulator.log"), from the first line
  // that begins inside them; nothing when there is no such regular file.
  std::optional<std::string> log_tail();
  // True when there is such a log (a regular file).
  bool has_log() const;
  // The name of the log file.
  static constexpr const char* log_name = "emulator.log";

  // The recorders of ours alive in the directory (looked up at most once a second).
  std::vector<LiveRecorder> recorders();
  // The verdict of a known file's run, from the live recorders and, with catalogue, what the run
  // catalogue of the directory recorded of it.
  FileVerdict verdict(const FileInfo& file, const std::vector<LiveRecorder>& recorders, bool catalogue);
  // The least pause without growth before a live recorder's file counts as stalled (seconds).
  void set_stall_floor(double seconds) { stall_floor_ = seconds; }
  // The accumulated views of the known file name: of a frame file at k (its hits), of a map its
  // histogram; nothing when the name is not known or its views cannot be had (why tells).
  using Views = std::variant<FrameSummary, MapSummary>;
  std::optional<Views> views(std::string_view name, double k, std::string& why);
  // The values of view of frame k (nothing: the latest) of the known file name; of a map or mask
  // its values (view is then not looked at). Null when they cannot be had (why tells). The same
  // values are handed to every page that asks while nothing changed.
  std::shared_ptr<const DrawnValues> samples(std::string_view name, View view, std::optional<long long> k,
                                             double factor, std::string& why);
  // Calls look with the known frame file name and the physics accumulated over its frames,
  // brought up to date, while no update changes them. False when there are none yet (why tells).
  bool with_physics(std::string_view name, const std::function<void(const FileInfo&, const Physics&)>& look,
                    std::string& why);

 private:
  struct Track;

  // Brings the known files up to date when they are older than Limits::refresh; list_mutex_
  // held. In steps: follow the directory's path, take inotify's news, read the directory or
  // look at the files that changed, and choose what the listing shows.
  void refresh_listing();
  void follow_directory();
  void take_events();
  void read_directory();
  void look_at(const std::string& name);
  void choose_shown();
  void watch_directory();
  // The file named name as it is now; nothing when it is no regular file of a known kind.
  std::optional<FileInfo> examine(const std::string& name, const FileInfo* before);
  // The age and growth of f as of now.
  void age(FileInfo& f) const;
  program::UniqueFd open_listed(const FileInfo& file) const;
  // The file as a glance (formats::glance) finds it: with fd, open on a text file, a look
  // inside too (its holes, the separators of its first and last whole frame).
  FileInfo describe(const std::string& name, const struct stat& st, formats::Kind kind,
                    std::int64_t changed_ns, int fd = -1) const;
  void update(Track& track, const FileInfo& file);
  void update_frames(Track& track, const FileInfo& file, int fd);
  // Frames per second and megabytes per second over the rate window.
  void update_rates(Track& track, const FileInfo& file);
  // Reads the frames of the chart's span not read yet, newest first, within budget (which it
  // lessens); the span ends before damage found meanwhile. The first frame of the span.
  long long update_chart(Track& track, const FileInfo& file, int fd, long long& budget);
  // Takes frame k (its samples) into the chart, and as the latest frame when it is the last
  // whole one (end - 1); a frame charted already is left as it is.
  void chart_frame(Track& track, long long k, long long end, const std::vector<std::int32_t>& samples);
  void update_map_or_mask(Track& track, const FileInfo& file, int fd);
  // The values of view of frame k (nothing: the latest) of the frame file whose track it is.
  std::shared_ptr<const DrawnValues> frame_samples(Track& track, const FileInfo& file, View view,
                                                   std::optional<long long> k, double factor,
                                                   std::string& why);
  Track& track_of(const FileInfo& file);
  // The track of the known file, brought up to date when it is older than Limits::refresh;
  // mutex_ held.
  Track& fresh_track(const FileInfo& file);
  // Adds the frames not yet added to the track's views, within budget (which it lessens).
  void accumulate(Track& track, const FileInfo& file, int fd, long long& budget);
  // What the directory's run catalogue recorded of the run that wrote file, when it tells of
  // the file's present contents; asked anew every few seconds.
  std::optional<catalogue::Run> catalogue_run(const FileInfo& file);

  Limits limits_;
  std::filesystem::path path_;
  std::function<void(const std::string&)> tell_;
  program::UniqueFd dir_;
  bool gone_ = false;
  program::UniqueFd notify_;  // inotify; none without it
  std::optional<int> watch_;  // inotify's watch of the directory
  std::mutex list_mutex_;
  std::map<std::string, FileInfo, std::less<>> known_;  // every known file of the directory
  std::vector<std::string> changed_;                    // names inotify told of since
  bool reread_ = true;                                  // the directory is to be read whole
  std::optional<std::int64_t> dir_mtime_;
  Listing shown_;
  std::chrono::steady_clock::time_point listed_{};
  std::mutex mutex_;  // the tracks, and every read of frames, maps and masks
  std::map<std::string, std::unique_ptr<Track>, std::less<>> tracks_;
  // Damage found in reading a file, told in the listing for as long as the file is the same.
  struct Damaged {
    dev_t device;
    ino_t inode;
    long long size;  // the file's size when it was found
    std::uint64_t head;
    std::optional<long long> frame;  // the frame where it was found, if it tells of one
    std::string problem;
  };
  std::map<std::string, Damaged, std::less<>> damaged_;
  std::vector<std::string> damage_news_;  // names newly in damaged_, for the listing
  RecorderScan scan_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // What the catalogue told of a file lately: (when asked, the run), asked anew every few seconds.
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::optional<catalogue::Run>>,
           std::less<>>
      runs_;
  std::mutex runs_mutex_;
  std::atomic<double> stall_floor_{stall_floor_seconds};
};

// A name that a file directly in a directory may have: no path separator or NUL, not "." or
// "..", at most 255 bytes. Only such a name is looked up among the known files at all.
bool plain_name(std::string_view name);

}  // namespace monitor::model
