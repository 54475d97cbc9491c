/*
 * Turns the state of the directory's files into standing alarms and carries out what follows from
 * them. On each look the keeper takes a listing and the live recorders from the Watcher, judges
 * the files it follows, and passes one answer per condition to set(), which raises, updates or
 * clears the alarm and notifies. The free functions run a command for an alarm, keep it in the run
 * catalogue, and carry out the page's two changes. Standing and pending alarms are guarded by a
 * mutex; the followed and settled files and the bounds are not, so look() belongs to one thread.
 */
#include "monitor/model/alarms.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "analysis/summary.hpp"
#include "catalogue/catalogue.hpp"

// POSIX leaves it to the program to declare environ; run_alarm_command copies it for the child.
extern char** environ;

namespace monitor::model {

namespace {

using Clock = std::chrono::steady_clock;

// Files whose last change is older than this when first seen are not followed: an old run's end
// is no news.
constexpr std::chrono::seconds fresh_within{60};

// Shared by the detached command threads and their callers, hence atomic. A slot is taken before
// the thread starts and given back on each way out.
std::atomic<int> commands_running{0};
constexpr int max_commands = 4;
// A file not written for this long is settled (see look).
constexpr std::chrono::seconds settle_after{30};
// How long the end of a run must hold before its alarm is raised.
constexpr std::chrono::milliseconds hold{2000};

}  // namespace

// notify and warn may be empty and references null, as they are tested before use. Without
// references the noise, pedestal and hot pixels alarms are never raised.
AlarmKeeper::AlarmKeeper(Watcher& watcher, std::filesystem::path dir, Notify notify,
                         std::function<void(const std::string&)> warn, References* references)
    : watcher_(watcher),
      dir_(std::move(dir)),
      notify_(std::move(notify)),
      warn_(std::move(warn)),
      references_(references) {}

// Rereads the watch file at most once in five seconds, however often look() runs, so an edited
// bound takes effect without a restart.
void AlarmKeeper::read_bounds() {
  if (bounds_read_ != Clock::time_point{} && Clock::now() - bounds_read_ < std::chrono::seconds(5)) return;
  // Stamped before loading, so a file that fails to load is also retried only after five seconds.
  bounds_read_ = Clock::now();
  analysis::WatchConfig config;
  std::string error;
  if (!analysis::load_watch_config(dir_ / analysis::watch_file, config, error)) {
    // Warns only when the error differs from the last one; otherwise a broken file would repeat
    // its message at each reading. A good reading clears the remembered text, so the same error
    // coming back later is told again.
    if (error != bounds_error_ && warn_) warn_(error + "; its defaults are taken");
    bounds_error_ = error;
    // A failed load may have filled part of config, so it is reset whole rather than mixed with
    // defaults.
    config = {};
  } else {
    bounds_error_.clear();
  }
  // A rate_min of zero or less means no lower bound, and judge() then raises no rate alarm.
  bounds_.min_rate.reset();
  if (config.rate_min > 0) bounds_.min_rate = config.rate_min;
  bounds_.stall_seconds = config.stall_seconds;
  // The Watcher gets the same stall time, since the stalled verdict that judge() reads comes from
  // there.
  watcher_.set_stall_floor(config.stall_seconds);
}

// Looks, then waits for period counted from the end of the look. The wait is cut into 20 ms naps
// so that stop is noticed soon; a look already under way is finished first.
void AlarmKeeper::run(const std::atomic<bool>& stop, std::chrono::milliseconds period) {
  while (!stop) {
    look();
    const Clock::time_point until = Clock::now() + period;
    while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Decides which files are judged this time. still collects the files followed now and replaces
// followed_ only at the end, because the loop and the clearing after it need the earlier set.
void AlarmKeeper::look() {
  read_bounds();
  const Listing listing = watcher_.listing();
  const std::vector<LiveRecorder> recorders = watcher_.recorders();
  std::map<std::string, std::chrono::steady_clock::time_point> still;
  for (const FileInfo& f : listing.files) {
    if (!formats::holds_frames(f.kind)) continue;
    const auto was = followed_.find(f.name);
    const bool written = f.growing || writer_of(recorders, f.name) != nullptr;
    // The age test applies only at first sight: a growing file whose last change is 90 s old is
    // passed over, one changed 5 s ago is taken. Once followed, a file stays so while it is
    // listed, however old it gets.
    if (was == followed_.end() && !(written && f.age < static_cast<double>(fresh_within.count()))) continue;
    // Keeps the time of first sight across looks; judge() measures from it how long the file has
    // been followed.
    still[f.name] = was == followed_.end() ? Clock::now() : was->second;
    // A run over for a while is settled: judged no more (its alarms stand) until it is written
    // again, so that the files of a long campaign do not all take the figures' tracks.
    if (!written && f.age > static_cast<double>(settle_after.count())) {
      // insert() reports true only the first time, so a file unwritten for 31 s is judged once
      // more and then skipped on later looks.
      if (settled_.insert(f.name).second) judge(f, recorders);  // a last look
      continue;
    }
    // Written again, the file loses its settled mark, so its next quiet spell ends with a last
    // look too.
    settled_.erase(f.name);
    judge(f, recorders);
  }
  // Forgets settled names no longer followed; erase() returns the next iterator, which keeps the
  // walk valid. The condition names listed below must match those judge() sets, or an alarm of a
  // vanished file would stand on.
  for (auto it = settled_.begin(); it != settled_.end();)
    it = still.count(*it) ? std::next(it) : settled_.erase(it);
  // A file gone from the directory takes its alarms with it.
  for (const auto& [name, since] : followed_)
    if (!still.count(name))
      for (const char* c :
           {"stalled", "ended early", "damaged", "utility", "rate", "noise", "pedestal", "hot pixels"})
        set(name, c, std::nullopt);
  followed_ = std::move(still);
}

// Calls set() for every condition at each judgement, with an alarm where it holds and nothing
// where it does not. The empty calls matter: they clear an alarm and restart the hold of a pending
// one.
void AlarmKeeper::judge(const FileInfo& listed, const std::vector<LiveRecorder>& recorders) {
  // The figures of a recorder's run brought up to date keep its views reading while nobody looks
  // at the page; a file that only grows (written by something else) is judged by its listing.
  const std::optional<Status> status =
      writer_of(recorders, listed.name) ? watcher_.status(listed.name) : std::nullopt;
  // With a status at hand its own file entry is judged instead of the listed one, so that verdict
  // and rate rest on the same reading.
  const FileInfo& f = status ? status->file : listed;
  const FileVerdict v = watcher_.verdict(f, recorders, true);
  const Judgement& j = v.judgement;
  // Fills in what the conditions have in common; id and time of raising are left to set(), which
  // alone knows whether the alarm is new.
  auto alarm = [&](const char* condition, const char* severity, std::string text) {
    Alarm a;
    a.file = f.name;
    a.condition = condition;
    a.severity = severity;
    a.text = std::move(text);
    if (v.run) a.run = v.run->id;
    return std::optional<Alarm>(std::move(a));
  };
  const std::string of = f.name + ": ";
  set(f.name, "stalled", j.verdict == Verdict::stalled ? alarm("stalled", "bad", of + j.text) : std::nullopt);
  set(f.name, "ended early",
      j.verdict == Verdict::ended_early
          ? alarm("ended early", "bad", of + j.text + (j.reason.empty() ? "" : " (" + j.reason + ")"))
          : std::nullopt);
  set(f.name, "damaged", j.verdict == Verdict::damaged ? alarm("damaged", "bad", of + j.text) : std::nullopt);
  // A failed utility is recognised by the wording of the reason, so whatever composes that text
  // must keep this fragment. The same reason can raise this alarm beside "ended early".
  const bool utility = j.reason.find("\" failed: ") != std::string::npos;
  set(f.name, "utility", utility ? alarm("utility", "bad", of + j.reason) : std::nullopt);
  std::optional<Alarm> slow;
  const auto since = followed_.find(f.name);
  // Zero on the look that first sees the file, as followed_ does not hold it yet. With a positive
  // rate_after this gives a starting run time to reach its rate.
  const double followed_for =
      since == followed_.end() ? 0 : std::chrono::duration<double>(Clock::now() - since->second).count();
  // status exists only for a file a live recorder writes, so a file that merely grows gets no rate
  // alarm.
  if (bounds_.min_rate && j.verdict == Verdict::running && status && status->frames_per_second &&
      followed_for >= bounds_.rate_after && *status->frames_per_second < *bounds_.min_rate) {
    char text[160];
    std::snprintf(text, sizeof text, "%.1f frames/s, below %.1f", *status->frames_per_second,
                  *bounds_.min_rate);
    slow = alarm("rate", "warn", of + text);
  }
  // The rate alarm stands while the run is slow; it clears once the run is fast again or ends.
  set(f.name, "rate", slow);

  // Against the reference, while the run goes on: the verdicts of its figures.
  std::shared_ptr<const Against> against;
  // For a run in any other state against stays null, and the loop below then clears its three
  // figure alarms.
  if (references_ && (j.verdict == Verdict::running || j.verdict == Verdict::stalled)) {
    std::string why;
    against = references_->against(f.name, why);
  }
  const std::pair<const char*, const char*> figures[] = {
      {"noise", "noise ratio"}, {"pedestal", "pedestal shift"}, {"hot pixels", "newly hot pixels"}};
  // Pairs the alarm's condition with the figure's name in the verdicts. Only verdicts against the
  // reference count, and if several for one figure are beyond their bounds the last one gives the
  // text and severity.
  for (const auto& [condition, figure] : figures) {
    std::optional<Alarm> beyond;
    if (against)
      for (const analysis::Verdict& verdict : against->now.verdicts)
        if (verdict.figure == figure && verdict.against == "reference" &&
            verdict.level != analysis::Level::ok)
          beyond = alarm(condition, analysis::level_name(verdict.level), of + verdict.text);
    set(f.name, condition, beyond);
  }
}

// Compares the condition as judged now with what stands under file and condition, so at most one
// alarm stands per pair. Absent to present raises, present to absent clears, present twice only
// renews the text, which keeps id, time and acknowledgement.
void AlarmKeeper::set(const std::string& file, const std::string& condition, std::optional<Alarm> now) {
  std::optional<Alarm> raised, cleared;
  {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(file, condition);
    const auto it = standing_.find(key);
    // A run's end is judged from the recorders alive, looked up once a second: an end seen
    // before a new recorder was found is no end. It must hold a while before it is raised.
    if (now && it == standing_.end() && (condition == "ended early" || condition == "utility")) {
      // try_emplace keeps the time of the first sighting. Seen at 0 s and again at 1 s the end is
      // held back; seen still at 2.5 s it passes the 2 s hold and is raised.
      const auto [at, first] = pending_.try_emplace(key, Clock::now());
      if (Clock::now() - at->second < hold) return;
    }
    // One look without the condition drops the pending entry, so the hold must be served again
    // from the start.
    if (!now) pending_.erase(key);
    if (now && it == standing_.end()) {
      pending_.erase(key);
      now->id = next_id_++;
      now->raised = catalogue::utc_now();
      standing_.emplace(key, *now);
      raised = *now;
    } else if (!now && it != standing_.end()) {
      cleared = it->second;
      standing_.erase(it);
    } else if (now && it != standing_.end()) {
      it->second.text = now->text;  // the same condition, told as it is now (no new raising)
    }
  }
  // Called on copies after the lock is released, so that notify_ may itself call logged(),
  // standing() or acknowledge(), which take the same mutex.
  if (raised && notify_) notify_(*raised, true);
  if (cleared && notify_) notify_(*cleared, false);
}

// Marks the alarm but leaves it standing; it goes only when its condition ends. Returns a copy, or
// nothing when no standing alarm has this id, for instance because it has cleared meanwhile.
std::optional<Alarm> AlarmKeeper::acknowledge(long long id, const std::string& by) {
  std::lock_guard lock(mutex_);
  for (auto& [key, a] : standing_)
    if (a.id == id) {
      a.acknowledged_by = by;
      return a;
    }
  return std::nullopt;
}

// Ties the alarm to its catalogue entry, which acknowledge_alarm() needs to mark it there as well.
// Does nothing if the alarm has already cleared.
void AlarmKeeper::logged(long long id, long long catalogue_id) {
  std::lock_guard lock(mutex_);
  for (auto& [key, a] : standing_)
    if (a.id == id) a.logged = catalogue_id;
}

std::vector<Alarm> AlarmKeeper::standing() const {
  std::lock_guard lock(mutex_);
  std::vector<Alarm> out;
  for (const auto& [key, a] : standing_) out.push_back(a);
  // The map is ordered by file and condition, so the list is sorted by time of raising, earliest
  // first.
  std::sort(out.begin(), out.end(), [](const Alarm& a, const Alarm& b) { return a.raised < b.raised; });
  return out;
}

// Starts program without waiting for it; its outcome is told through warn, mostly from the
// detached thread, so warn must be callable there and after this function has returned.
void run_alarm_command(const std::string& program, const Alarm& alarm, bool raised,
                       std::chrono::milliseconds timeout, std::function<void(const std::string&)> warn) {
  // fetch_add returns the count before the addition: with four running the fifth caller sees 4,
  // takes its addition back and is refused. Adding first keeps two callers from sharing the last
  // slot.
  if (commands_running.fetch_add(1) >= max_commands) {
    commands_running.fetch_sub(1);
    if (warn)
      warn("the alarm command is still running " + std::to_string(max_commands) + " times; not run for " +
           alarm.file + " " + alarm.condition);
    return;
  }
  std::vector<std::string> env;
  // Inherited variables with this 13-character prefix are dropped, so the command sees only the
  // values of this alarm.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PIXDAQ_ALARM_", 13) != 0) env.emplace_back(*e);
  env.push_back(std::string("PIXDAQ_ALARM_STATE=") + (raised ? "raised" : "cleared"));
  env.push_back("PIXDAQ_ALARM_CONDITION=" + alarm.condition);
  env.push_back("PIXDAQ_ALARM_SEVERITY=" + alarm.severity);
  env.push_back("PIXDAQ_ALARM_FILE=" + alarm.file);
  // Empty rather than absent when the alarm belongs to no catalogued run.
  env.push_back("PIXDAQ_ALARM_RUN=" + (alarm.run ? std::to_string(*alarm.run) : std::string()));
  env.push_back("PIXDAQ_ALARM_TEXT=" + alarm.text);
  // The thread owns copies of all it uses, since alarm and the other arguments may be gone while
  // the command still runs.
  std::thread([program, env = std::move(env), timeout, warn = std::move(warn)] {
    std::vector<char*> envp;
    // The pointers lead into env, which must not change until the spawn is done.
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The program gets no arguments and no shell is involved; the alarm's text reaches it only as
    // environment.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH for a name without a slash, and returns the error number instead
    // of setting errno.
    const int e = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) {
      if (warn) warn("cannot run the alarm command " + program + ": " + std::strerror(e));
      commands_running.fetch_sub(1);
      return;
    }
    const Clock::time_point until = Clock::now() + timeout;
    int status = 0;
    pid_t got = 0;
    // WNOHANG makes waitpid return 0 while the command runs, so the loop can watch the deadline
    // between naps. After a kill a blocking wait follows, so that no zombie remains.
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (warn)
        warn("the alarm command " + program + " took longer than " + std::to_string(timeout.count() / 1000) +
             " s and was killed");
    } else if (got > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      if (warn)
        warn("the alarm command " + program + " failed: " +
             (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))));
    }
    commands_running.fetch_sub(1);
  }).detach();
}

namespace {

// The catalogue of dir for writing, when dir holds one as a regular file; never made here.
std::optional<catalogue::Catalogue> catalogue_of(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / catalogue::default_file;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the catalogue's place counts as no
  // catalogue.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return catalogue::Catalogue::open_for_writing(path, 2000, catalogue::Create::no);
}

}  // namespace

// Returns the catalogue's id for a raised alarm. Nothing comes back for a clearing, for a
// directory without a catalogue, or after an error, which goes to warn instead of the caller.
std::optional<long long> log_alarm(const std::filesystem::path& dir, const Alarm& alarm, bool raised,
                                   const std::function<void(const std::string&)>& warn) {
  const std::filesystem::path path = dir / catalogue::default_file;
  try {
    std::optional<catalogue::Catalogue> open = catalogue_of(dir);
    if (!open) return std::nullopt;
    catalogue::Catalogue& c = *open;
    if (raised) {
      catalogue::AlarmRecord r;
      r.run = alarm.run;
      r.file = alarm.file;
      r.condition = alarm.condition;
      r.severity = alarm.severity;
      r.text = alarm.text;
      r.raised = alarm.raised;
      return c.raise_alarm(r);
    }
    // A clearing is matched by run, file and condition, not by the id that raising returned.
    c.clear_alarm(alarm.run, alarm.file, alarm.condition);
  } catch (const std::exception& e) {
    if (warn) warn(std::string("cannot keep the alarm in ") + path.string() + ": " + e.what());
  }
  return std::nullopt;
}

Change acknowledge_alarm(AlarmKeeper& keeper, const std::filesystem::path& dir, long long id,
                         const std::string& address) {
  const std::string by = "page at " + address;
  const std::optional<Alarm> a = keeper.acknowledge(id, by);
  // The keeper is asked first: an alarm that no longer stands leaves no trace in the catalogue.
  if (!a) return {404, "no such alarm stands"};
  try {
    if (std::optional<catalogue::Catalogue> c = catalogue_of(dir)) {
      // An alarm that never reached the catalogue has no entry to mark, yet the action is still
      // recorded.
      if (a->logged) c->acknowledge_alarm(*a->logged, by);
      catalogue::ActionRecord action;
      action.what = "acknowledge alarm";
      action.address = address;
      action.detail = a->condition + " " + a->file;
      action.run = a->run;
      c->record_action(action);
    }
  } catch (const std::exception& e) {
    // Still a 200, because the acknowledgement already holds in the keeper.
    return {200, std::string("acknowledged here; the catalogue could not be written: ") + e.what()};
  }
  return {200, "acknowledged"};
}

// Makes the file's catalogued run the reference for its kind. What is missing is answered with 404
// or 409 before anything is written; an exception from the catalogue becomes a 500.
Change set_reference(Watcher& watcher, const std::filesystem::path& dir, const std::string& name,
                     const std::string& address) {
  const std::optional<FileInfo> file = watcher.find(name);
  if (!file) return {404, "no such file"};
  const FileVerdict v = watcher.verdict(*file, watcher.recorders(), true);
  if (!v.run) return {409, "the run catalogue of this directory has no run of this file"};
  try {
    std::optional<catalogue::Catalogue> c = catalogue_of(dir);
    if (!c) return {409, "this directory has no run catalogue"};
    // The key comes from the file's kind and name, and the reference is stored under it.
    const std::optional<std::string> key = analysis::reference_key(file->kind, file->name);
    if (!key) return {409, "the file's name tells no kind of reference"};
    catalogue::ReferenceRecord r;
    r.key = *key;
    r.run = v.run->id;
    r.file = file->name;
    r.set = catalogue::utc_now();
    r.by = "page";
    r.address = address;
    c->set_reference(r);
    catalogue::ActionRecord action;
    action.what = "set reference";
    action.address = address;
    action.detail = r.key + " " + file->name;
    action.run = v.run->id;
    c->record_action(action);
    return {200, "run " + std::to_string(v.run->id) + " is the reference for " + r.key};
  } catch (const std::exception& e) {
    return {500, std::string("the catalogue could not be written: ") + e.what()};
  }
}

}  // namespace monitor::model
