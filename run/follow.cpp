#include "run/follow.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxh_x86dispatch.h>  // XXH3 with the widest vector unit of the processor it runs on
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "formats/reader.hpp"
#include "program/files.hpp"

namespace run {

struct Follower::File {
  ProgramFile output{};
  Before before{};
  program::UniqueFd fd;
  struct stat opened {};
  long long hashed = 0;   // bytes hashed from the start
  long long checked = 0;  // text frames checked from the start
  bool lost = false;      // no longer simply growing: read again in full at the end
  XXH3_state_t* state = nullptr;
  std::vector<char> frame{};
  std::vector<std::int32_t> samples{};
  // The physics of its frames, of the first `analysed` frames; made when the file is opened.
  std::optional<analysis::SampleRule> rule{};  // of its samples
  std::unique_ptr<analysis::FramePhysics> physics{};
  long long analysed = 0;
  bool whole = false;  // at finish: the physics holds every frame of the file as it stands
};

namespace {

// Read a block at a time into a buffer that stays in the processor's cache: mapping the file
// instead costs as much in page-table work (mapping, unmapping, the other processors' TLBs told)
// as the hash itself, on pages that the recorder is still writing.
constexpr std::size_t block = 64 << 10;
constexpr auto pause = std::chrono::milliseconds(5);

bool is_text(formats::Kind kind) { return kind == formats::Kind::text || kind == formats::Kind::burst_text; }

// Hashes, checks and analyses what has been added to f since the last look; on the thread, only
// until ending is set (the caller's last look then takes over where it stopped).
void look(Follower::File& f, char* buffer, const std::atomic<bool>* ending = nullptr) {
  const auto over = [ending] { return ending != nullptr && ending->load(std::memory_order_relaxed); };
  if (f.lost) return;
  if (!f.fd) {
    // Only once the run has made or changed the file: before that it may still be one of an
    // earlier run that the program is about to empty.
    if (!written(f.before, f.output.name)) return;
    program::Input in = program::open_input(f.output.name.c_str());
    if (in.fault == program::Input::Fault::open) return;
    if (!in) {
      f.lost = true;
      return;
    }
    f.fd = std::move(in.fd);
    // The follower's reading is no use of the pages: they age in the page cache as they would
    // with the recorder alone.
    ::posix_fadvise(f.fd.get(), 0, 0, POSIX_FADV_NOREUSE);
    f.opened = in.status;
    f.state = XXH3_createState();
    XXH3_128bits_reset(f.state);
    if (formats::holds_frames(f.output.kind))
      if (const auto rule = f.rule ? f.rule : analysis::split_rule_of(f.output.kind, f.output.name)) {
        try {
          f.physics = std::make_unique<analysis::FramePhysics>(f.output.kind, *rule);
        } catch (const std::bad_alloc&) {
          // Without memory for it, the summary reads the file at the end.
        }
      }
  }
  struct stat now {};
  if (::fstat(f.fd.get(), &now) != 0 || now.st_size < f.hashed) {
    f.lost = true;  // cut short meanwhile
    return;
  }
  while (f.hashed < now.st_size && !over()) {
    const auto want = static_cast<std::size_t>(std::min<long long>(now.st_size - f.hashed, block));
    const ssize_t n = ::pread(f.fd.get(), buffer, want, f.hashed);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    XXH3_128bits_update(f.state, buffer, static_cast<std::size_t>(n));
    f.hashed += n;
  }
  if (!formats::holds_frames(f.output.kind)) return;
  const bool text = is_text(f.output.kind);
  if (!text && !f.physics) return;
  // The frames complete in what was hashed: text frames are checked (and analysed), binary ones
  // analysed, each read once more from the page cache.
  formats::Damage damage;
  long long& next = text ? f.checked : f.analysed;
  while (formats::frame_offset(f.output.kind, next) +
             static_cast<long long>(formats::frame_bytes(f.output.kind)) <=
         f.hashed) {
    if (formats::read_frame_at(f.fd.get(), f.output.kind, next, f.frame, f.samples, damage) !=
        formats::ReadAt::frame) {
      f.lost = true;  // the full reading at the end tells where
      return;
    }
    if (f.physics) {
      f.physics->add(f.samples);
      f.analysed = next + (text ? 1 : 0);
    }
    ++next;
  }
}

}  // namespace

Follower::Follower(std::vector<ProgramFile> outputs, std::vector<Before> before,
                   std::optional<analysis::SampleRule> rule) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    File f;
    f.rule = rule;
    f.output = std::move(outputs[i]);
    f.before = before[i];
    files_.push_back(std::move(f));
  }
  // One buffer for the thread's looks and the last one, which are never at once (the lock);
  // left unfilled, so that the last look costs no page of it that it does not read into.
  buffer_.reset(new (std::nothrow) char[block]);
  if (!buffer_) {
    for (File& f : files_) f.lost = true;  // read in full at the end instead
    return;
  }
  // The program runs already. Without a thread (no memory for its stack) the files are read
  // once, in the last look at the end.
  try {
    if (!files_.empty()) thread_ = std::thread(&Follower::work, this);
  } catch (const std::system_error&) {
  }
}

Follower::~Follower() {
  if (!finished_) finish();
  if (thread_.joinable()) thread_.join();
  for (File& f : files_) {
    if (f.state) XXH3_freeState(f.state);
  }
}

void Follower::work() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  // The recorder comes first: on a busy processor this thread gets what the recorder leaves
  // (what it has not hashed by the end, the last look does).
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  // The files are the thread's while it holds the lock, which it lets go only between looks.
  std::unique_lock lock(mutex_);
  while (!stop_) {
    for (File& f : files_) look(f, buffer_.get(), &ending_);
    // Lets go of the files until the next look, or until the last look is done.
    wake_.wait_for(lock, pause, [this] { return stop_; });
  }
}

std::vector<catalogue::FileRecord> Follower::finish() {
  finished_ = true;
  // The last look is the caller's, at once: the thread, in a look, stops at its next block or
  // frame; between looks it is not waited for (it ends when it next wakes, and is joined at the
  // end).
  ending_ = true;
  std::unique_lock lock(mutex_);
  stop_ = true;
  wake_.notify_all();
  if (buffer_)
    for (File& f : files_) look(f, buffer_.get());
  std::vector<catalogue::FileRecord> out;
  for (File& f : files_) {
    if (!written(f.before, f.output.name)) continue;
    struct stat now {};
    const bool same = f.fd && !f.lost && ::stat(f.output.name.c_str(), &now) == 0 &&
                      now.st_dev == f.opened.st_dev && now.st_ino == f.opened.st_ino &&
                      now.st_size == f.hashed;
    const formats::Kind kind = f.output.kind;
    const bool frames = formats::holds_frames(kind);
    const auto event = static_cast<long long>(formats::event_bytes(kind));
    if (!same || !frames || f.hashed % event != 0) {
      // Replaced, cut, damaged, or no frame file: read in full, as frame_info reads it.
      out.push_back(file_record(f.output));
      continue;
    }
    const long long events = f.hashed / event;
    const long long frame_count = events * formats::frames_per_event(kind);
    if (is_text(kind) && f.checked != frame_count) {
      out.push_back(file_record(f.output));
      continue;
    }
    f.whole = f.physics && f.analysed == frame_count;
    catalogue::FileRecord r;
    r.name = f.output.name;
    r.size = f.hashed;
    r.kind = formats::kind_name(kind);
    const bool burst = formats::frames_per_event(kind) > 1;
    r.items = burst ? events : frame_count;
    r.unit = burst ? "events" : "frames";
    r.whole = true;
    r.hash = hash_text(XXH3_128bits_digest(f.state));
    r.identity = catalogue::identity_of(now);
    out.push_back(std::move(r));
  }
  return out;
}

const analysis::FramePhysics* Follower::physics(const std::string& name) const {
  for (const File& f : files_)
    if (f.output.name == name && f.whole) return f.physics.get();
  return nullptr;
}

}  // namespace run
