/*
 * Starts and stops daq_run, carries plans through step by step and writes the card's configuration
 * files, with the state of all this owned by one thread. Calls that touch that state are queued
 * through on_thread and wait for their result; between tasks the same thread reaps an ended run,
 * judges it by the catalogue and moves the plan on. The run, plan and version members therefore
 * have no lock: mutex_ covers only the queue and the ending flag. Plans, configurations and
 * history are read from disk on the caller's thread.
 */
#include "monitor/control/control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "acquisition/lock.hpp"
#include "catalogue/catalogue.hpp"
#include "monitor/control/actions.hpp"
#include "monitor/control/programs.hpp"
#include "program/files.hpp"
#include "program/whole_file.hpp"

extern char** environ;

namespace monitor::control {

namespace {

using Clock = std::chrono::steady_clock;

// For messages and records only: the words are joined without quoting, while spawn passes them as
// separate arguments.
std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const std::string& a : args) out += " " + a;
  return out;
}

// Whether pid leads a session of its own as daq_run: a run that a page started (this monitor or
// an earlier one), which the page may stop.
bool page_session(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  // spawn gives daq_run a new session, so its process group and session have the same number. A
  // run typed at a shell belongs to the shell's session and fails this test.
  if (group <= 0 || ::getsid(pid) != group) return false;
  const program::UniqueFd fd(
      ::open(("/proc/" + std::to_string(group) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  char name[32] = {};
  // The kernel ends comm with a newline, and comparing it too makes the match exact. One byte is
  // left unread so that the name stays terminated.
  return fd && ::read(fd.get(), name, sizeof name - 1) > 0 && std::string_view(name) == "daq_run\n";
}

// The content of file dir/name read whole, when it is a regular file (through no link) of at
// most config_bytes; problem tells otherwise.
std::optional<std::string> read_config(const std::string& dir, const std::string& name,
                                       std::string& problem) {
  const std::string path = dir + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // An absent file leaves problem empty, which is how callers tell "does not exist yet" from
    // "cannot be read".
    if (errno != ENOENT) problem = std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) {
    problem = "a symbolic link: neither shown nor written";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
    return std::nullopt;
  }
  // The file may be replaced between lstat and open, so links are refused again here and the type
  // is checked again on the open descriptor. O_NONBLOCK keeps a FIFO put in its place from
  // blocking the controller.
  const program::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = fd ? "not a regular file" : std::strerror(errno);
    return std::nullopt;
  }
  if (static_cast<std::size_t>(st.st_size) > config_bytes) {
    problem = "larger than " + std::to_string(config_bytes) + " bytes";
    return std::nullopt;
  }
  // Room for one byte above the limit: a file that grows after fstat then shows up as too large
  // instead of being cut off silently at the limit.
  std::string text(config_bytes + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > config_bytes) {
      problem = "larger than " + std::to_string(config_bytes) + " bytes";
      return std::nullopt;
    }
  }
  text.resize(got);
  return text;
}

// The name is joined to the directory's path later, so only the fixed names pass; one with slashes
// or dots in it matches none of them.
bool config_name(const std::string& name) {
  return std::any_of(std::begin(config_names), std::end(config_names),
                     [&](const char* n) { return name == n; });
}

}  // namespace

std::optional<std::string> launcher_beside_self() {
  char self[4096] = {};
  // readlink does not terminate its result, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  std::string path(self, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // A monitor at /opt/bin/monitor looks for /opt/bin/daq_run; without an executable there the
  // result is empty.
  path = path.substr(0, slash + 1) + "daq_run";
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

// The working half of Controller. The methods from start to stop_plan, and the private ones below
// them, run on thread_ and may call each other directly; going through on_thread from there would
// wait for itself forever.
class Controller::Impl {
 public:
  Impl(std::string dir, std::string daq_run) : dir_(std::move(dir)), daq_run_(std::move(daq_run)) {
    // Started in the body, when every member that loop uses has been constructed.
    thread_ = std::thread([this] { loop(); });
  }

  ~Impl() {
    {
      // The flag is set under the lock so that loop cannot miss it between testing its condition
      // and going to sleep.
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Runs task on the controller's thread and gives its result.
  template <class T>
  T on_thread(std::function<T()> task) {
    // std::function needs a callable that can be copied and a promise cannot be, hence the shared
    // pointer.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([promise, task = std::move(task)] { promise->set_value(task()); });
    }
    wake_.notify_all();
    // Blocks until the task has run, which is why the callers' lambdas may capture their arguments
    // by reference.
    return result.get();
  }

  // ---- on the controller's thread

  Outcome start(const std::string& program, const std::vector<std::string>& args, const std::string& note,
                const Who& who, bool from_plan) {
    // The checks go from the request itself to what stands in its way: a plan, a run started here,
    // then whoever holds the directory's lock, such as a run from a terminal. from_plan lets
    // step_plan past the plan check, since its own plan is the one running.
    if (const std::optional<std::string> no = refusal(program, args)) return {Answer::refused, *no};
    if (note.size() > 1000) return {Answer::refused, "a note of at most 1000 bytes"};
    if (plan_ && plan_->state == "running" && !from_plan)
      return {Answer::busy, "plan " + plan_->name + " runs: stop it first"};
    if (running_)
      return {Answer::busy,
              "a run started from the page runs: " + command_line(running_->program, running_->args)};
    if (const std::optional<acquisition::Holder> h = acquisition::lock_holder(dir_))
      return {Answer::busy, "the directory is held by " + acquisition::describe(*h)};
    // With the note dark, noise_scan 1000 becomes: daq_run --note=dark -- noise_scan 1000. The
    // double dash ends daq_run's own options.
    std::vector<std::string> argv{daq_run_};
    if (!note.empty()) argv.push_back("--note=" + note);  // one word, whatever the note begins with
    argv.push_back("--");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string why;
    const std::optional<pid_t> pid = spawn(argv, why);
    if (!pid) return {Answer::busy, "cannot start daq_run: " + why};
    running_ = RunShown{*pid, program, args, note, catalogue::utc_now(), false};
    // The result is ignored on purpose of the order: the run has begun, and a catalogue that
    // cannot be written does not undo it.
    record_action(dir_, {"", from_plan ? "plan step" : "start",
                         command_line(program, args) + (note.empty() ? "" : " -- " + note), who.address,
                         who.login, who.session});
    return {Answer::done, "started " + command_line(program, args)};
  }

  Outcome stop(const Who& who) {
    if (running_) {
      // running_ stays set until reap sees the end, so stop may be called again meanwhile; the
      // flag keeps that to one signal and one record.
      if (!running_->stopping) {
        // As Ctrl-C at a terminal: the whole group, daq_run, the program and the card's utilities.
        ::kill(-static_cast<pid_t>(running_->pid), SIGINT);
        running_->stopping = true;
        record_action(dir_, {"", "stop", command_line(running_->program, running_->args), who.address,
                             who.login, who.session});
      }
      return {Answer::done, "stopping " + command_line(running_->program, running_->args)};
    }
    // With no child of ours, the lock may still be held by a run that an earlier monitor started
    // from the page; page_session tells it from one started elsewhere.
    const std::optional<acquisition::Holder> h = acquisition::lock_holder(dir_);
    if (!h) return {Answer::busy, "nothing runs"};
    // A group of 1 must not reach kill: kill(-1) signals every process the monitor may signal.
    const pid_t group = ::getpgid(static_cast<pid_t>(h->pid));
    if (group <= 1 || !page_session(static_cast<pid_t>(h->pid)))
      return {Answer::busy,
              acquisition::describe(*h) + " was not started from the page: stop it where it was started"};
    ::kill(-group, SIGINT);
    record_action(dir_, {"", "stop", h->program + " " + h->arguments, who.address, who.login, who.session});
    return {Answer::done, "stopping " + acquisition::describe(*h)};
  }

  StateShown state() {
    StateShown s;
    s.running = running_;
    if (const std::optional<acquisition::Holder> h = acquisition::lock_holder(dir_)) {
      s.holder = acquisition::describe(*h);
      s.holder_ours = running_ || page_session(static_cast<pid_t>(h->pid));
    }
    s.last = last_;
    s.plan = plan_;
    // Only the copy being returned is filled in. The cast drops the fraction and the 1 rounds up,
    // so 2.4 seconds left show as 3; the floor of 0 covers a pause that is overdue.
    if (s.plan && pause_until_ && s.plan->state == "running")
      s.plan->pause_left = std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::seconds>(*pause_until_ - Clock::now()).count() + 1);
    return s;
  }

  Outcome write_config(const std::string& name, const std::string& content, const std::string& base,
                       const Who& who) {
    if (!config_name(name)) return {Answer::missing, "not a configuration file of the card: " + name};
    if (content.size() > config_bytes)
      return {Answer::refused, "larger than " + std::to_string(config_bytes) + " bytes"};
    if (running_ || (plan_ && plan_->state == "running"))
      return {Answer::busy, "a change takes effect between runs only: a run or a plan runs"};
    if (const std::optional<acquisition::Holder> h = acquisition::lock_holder(dir_))
      return {Answer::busy, "a change takes effect between runs only: the directory is held by " +
                                acquisition::describe(*h)};
    std::string problem;
    // Read anew at the moment of writing: an absent file has the empty hash, and any other trouble
    // ends the call before something is overwritten.
    const std::optional<std::string> now = read_config(dir_, name, problem);
    if (!problem.empty()) return {Answer::busy, name + ": " + problem};
    const std::string old_hash = now ? catalogue::hash_of(*now) : "";
    // base is the hash of the version the editor started from. If the file has changed since, the
    // write is turned down rather than losing that change; an empty base fits only a file that
    // does not exist.
    if (base != old_hash) return {Answer::busy, name + " changed meanwhile: look at it again"};
    const std::string new_hash = catalogue::hash_of(content);
    if (new_hash == old_hash) return {Answer::done, name + " is unchanged"};
    if (!program::write_whole_file((dir_ + "/" + name).c_str(), content.data(), content.size()))
      return {Answer::busy, "cannot write " + name};
    // Both versions are kept in memory, so version can show them even when the catalogue has no
    // copy. They are gone when the monitor ends.
    contents_[new_hash] = content;
    if (now) contents_[old_hash] = *now;
    record_action(
        dir_, {"", "config", config_detail(name, old_hash, new_hash), who.address, who.login, who.session});
    return {Answer::done, name + " written"};
  }

  Outcome start_plan(const std::string& name, const Who& who) {
    if (plan_ && plan_->state == "running") return {Answer::busy, "plan " + plan_->name + " runs"};
    // The plan files are read again at each start, and the steps are copied into plan_, so editing
    // a file does not alter a plan under way.
    const std::vector<PlanFile> plans = read_plans(dir_);
    const auto it =
        std::find_if(plans.begin(), plans.end(), [&](const PlanFile& p) { return p.name == name; });
    if (it == plans.end()) return {Answer::missing, "no plan " + name};
    if (!it->error.empty()) return {Answer::refused, it->error};
    if (running_) return {Answer::busy, "a run started from the page runs"};
    if (const std::optional<acquisition::Holder> h = acquisition::lock_holder(dir_))
      return {Answer::busy, "the directory is held by " + acquisition::describe(*h)};
    plan_ = PlanShown{it->name, it->steps, 0, "running", "", 0};
    plan_who_ = who;
    // A plan stopped in the middle of a step leaves this flag set.
    step_begun_ = false;
    pause_until_.reset();
    record_action(dir_, {"", "plan start", name, who.address, who.login, who.session});
    // The first step begins at once instead of at the next pass of loop. If it cannot start, the
    // answer is still "started", and the failure shows in the plan's state.
    step_plan();
    return {Answer::done, "plan " + name + " started"};
  }

  Outcome stop_plan(const Who& who) {
    if (!plan_ || plan_->state != "running") return {Answer::busy, "no plan runs"};
    // Set before the run is signalled: reap then finds no running plan and does not take the
    // interrupted step for a failure that needs an alarm.
    plan_->state = "stopped";
    plan_->message = "stopped from the page at step " + std::to_string(plan_->at + 1);
    pause_until_.reset();
    record_action(dir_, {"", "plan stop", plan_->name, who.address, who.login, who.session});
    if (running_) stop(who);
    return {Answer::done, plan_->message};
  }

  std::map<std::string, std::string> contents_;  // of versions written from the page, by hash

  // dir_ does not change after construction, so other threads may read it without going through
  // on_thread.
  const std::string& dir() const { return dir_; }

 private:
  std::optional<pid_t> spawn(const std::vector<std::string>& argv, std::string& why) {
    // The pointers refer to the strings of argv, which must live until posix_spawn returns; the
    // list ends with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t files;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&files);
    // Its own session; the signals as a program starts with them: none blocked (the monitor's
    // threads block the stop signals), every one at its default (the monitor ignores SIGPIPE).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The actions of SIGKILL and SIGSTOP cannot be set, so they are left out of the set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The child carries these out in the order added: it enters the directory, points input and
    // output at /dev/null, sends errors where output goes, and closes the descriptors from 3 up so
    // that it does not hold on to the monitor's files and sockets.
    posix_spawn_file_actions_addchdir_np(&files, dir_.c_str());
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted.
    const int e = ::posix_spawn(&pid, daq_run_.c_str(), &files, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
      why = std::strerror(e);
      return std::nullopt;
    }
    return pid;
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      // Tasks wake the thread at once. The end of a child and the end of a pause send no notice,
      // so the timeout bounds how late they are seen.
      wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return ending_ || !tasks_.empty(); });
      std::deque<std::function<void()>> tasks;
      // The queue is emptied under the lock but the tasks run without it, so callers can queue
      // more while one is at work.
      tasks.swap(tasks_);
      lock.unlock();
      for (auto& t : tasks) t();
      // Reaping comes first: a step that has just ended advances the plan, and step_plan can start
      // the next one in the same pass.
      reap();
      step_plan();
      lock.lock();
    }
    // A run started from the page goes on: it is in a session of its own, and the monitor
    // started again finds it by the directory's lock.
  }

  void reap() {
    if (!running_) return;
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(running_->pid), &status, WNOHANG);
    // 0 means the child still runs; an interrupted call is tried again at the next pass.
    if (r == 0 || (r < 0 && errno == EINTR)) return;
    EndShown e;
    e.program = running_->program;
    e.args = running_->args;
    e.note = running_->note;
    e.ended = catalogue::utc_now();
    // As a shell reports it: an end by SIGINT, signal 2, gives 130. -1 stands for a child whose
    // status could not be had.
    e.status = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    judge(e, running_->pid, running_->since);
    last_ = e;
    running_.reset();
    // The end counts for the plan only if the plan began this run and has not been stopped since.
    // A complete run moves it to the next step; anything else ends it with an alarm, and the later
    // steps do not start.
    if (plan_ && plan_->state == "running" && step_begun_) {
      step_begun_ = false;
      if (e.complete) {
        ++plan_->at;
      } else {
        plan_->state = "failed";
        plan_->message = "step " + std::to_string(plan_->at + 1) + " (" + command_line(e.program, e.args) +
                         ") ended badly: " + e.why;
        record_alarm(dir_, plan_->name, "plan " + plan_->name + ": " + plan_->message, e.run);
      }
    }
  }

  // Whether the run that daq_run pid began at since is complete: status 0, and in the catalogue
  // every file whole with at least its count.
  void judge(EndShown& e, long pid, const std::string& since) {
    // 130 reads "stopped by signal 2 (status 130)". The catalogue is searched even after a bad
    // status, to learn the run's number for the page and the alarm.
    if (e.status != 0) {
      e.why = e.status > 128 ? "stopped by signal " + std::to_string(e.status - 128) + " (status " +
                                   std::to_string(e.status) + ")"
                             : "status " + std::to_string(e.status);
    }
    try {
      catalogue::Catalogue db = catalogue::Catalogue::open_read_only(dir_ + "/" + catalogue::default_file);
      catalogue::Query q;
      // since was noted after the spawn, so the run's own start may be slightly earlier. The
      // shortened time is a coarser bound, and the launcher's pid below picks out the run.
      q.since = since.substr(0, 16);
      for (const catalogue::Run& run : db.runs(q)) {
        if (run.launcher != pid) continue;
        e.run = run.id;
        if (e.status != 0) break;
        // The count asked for is the second of two arguments, or the first for noise_scan:
        // noise_scan 1000 expects 1000 items. Other command lines have no count, and then only
        // damage is looked for.
        const std::optional<long long> count =
            e.args.size() == 2 ? std::optional<long long>(std::stoll(e.args[1]))
                               : (e.program == "noise_scan" ? std::optional<long long>(std::stoll(e.args[0]))
                                                            : std::nullopt);
        for (const catalogue::FileRecord& f : run.files) {
          // A file whose state is unknown is not held against the run. When several files are bad,
          // the last one gives the reason.
          if (f.whole && !*f.whole)
            e.why = f.name + " is damaged: " + f.damage;
          else if (count && f.items && *f.items < *count)
            e.why = f.name + " holds " + std::to_string(*f.items) + " of " + std::to_string(*count) + " " +
                    f.unit;
        }
      }
    } catch (const std::exception&) {
    }
    // Status 0 is not enough: a run without a catalogue entry, or with a catalogue that cannot be
    // opened, is not complete.
    if (e.status == 0 && !e.run && e.why.empty()) e.why = "not found in the catalogue";
    e.complete = e.why.empty();
  }

  // Called at each pass of loop and by start_plan; it begins at most one step and returns without
  // waiting, as the thread must stay free for tasks.
  void step_plan() {
    if (!plan_ || plan_->state != "running" || running_) return;
    if (pause_until_) {
      if (Clock::now() < *pause_until_) return;
      pause_until_.reset();
      // A pause is finished here, while a run's step is advanced in reap.
      ++plan_->at;
    }
    // A plan without steps is done at once.
    if (plan_->at >= plan_->steps.size()) {
      plan_->state = "done";
      plan_->message = "all " + std::to_string(plan_->steps.size()) + " steps done";
      return;
    }
    const Step& step = plan_->steps[plan_->at];
    if (step.kind == Step::Kind::pause) {
      pause_until_ = Clock::now() + std::chrono::seconds(step.seconds);
      return;
    }
    // Recorded under whoever started the plan. There is no second try: if the directory is held at
    // this moment, the plan fails.
    const Outcome o = start(step.program, step.args, step.note, plan_who_, true);
    if (o.answer != Answer::done) {
      plan_->state = "failed";
      plan_->message = "step " + std::to_string(plan_->at + 1) + " could not start: " + o.message;
      record_alarm(dir_, plan_->name, "plan " + plan_->name + ": " + plan_->message, std::nullopt);
      return;
    }
    // at still points to this step until reap has judged the run.
    step_begun_ = true;
  }

  std::string dir_, daq_run_;
  std::optional<RunShown> running_;
  std::optional<EndShown> last_;
  // Kept after the plan has ended, so that its state and message can be shown; start_plan replaces
  // it.
  std::optional<PlanShown> plan_;
  Who plan_who_;
  bool step_begun_ = false;
  std::optional<Clock::time_point> pause_until_;

  std::mutex mutex_;  // the tasks
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool ending_ = false;
  std::thread thread_;
};

Controller::Controller(std::string dir, std::string daq_run)
    : impl_(std::make_unique<Impl>(std::move(dir), std::move(daq_run))) {}
Controller::~Controller() = default;

Outcome Controller::start(const std::string& program, const std::vector<std::string>& args,
                          const std::string& note, const Who& who) {
  return impl_->on_thread<Outcome>([&] { return impl_->start(program, args, note, who, false); });
}
Outcome Controller::stop(const Who& who) {
  return impl_->on_thread<Outcome>([&] { return impl_->stop(who); });
}
StateShown Controller::state() {
  return impl_->on_thread<StateShown>([&] { return impl_->state(); });
}
Outcome Controller::write_config(const std::string& name, const std::string& content,
                                 const std::string& base_hash, const Who& who) {
  return impl_->on_thread<Outcome>([&] { return impl_->write_config(name, content, base_hash, who); });
}
Outcome Controller::start_plan(const std::string& name, const Who& who) {
  return impl_->on_thread<Outcome>([&] { return impl_->start_plan(name, who); });
}
Outcome Controller::stop_plan(const Who& who) {
  return impl_->on_thread<Outcome>([&] { return impl_->stop_plan(who); });
}
std::vector<PlanFile> Controller::plans() { return read_plans(impl_->dir()); }
const std::string& Controller::dir() const { return impl_->dir(); }

// Reads the files without the controller's thread. An entry with neither content nor a problem is
// a file that does not exist.
std::vector<ConfigShown> Controller::configs() {
  std::vector<ConfigShown> out;
  for (const char* name : config_names) {
    ConfigShown c;
    c.name = name;
    c.content = read_config(impl_->dir(), name, c.problem);
    if (c.content) c.hash = catalogue::hash_of(*c.content);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<VersionShown> Controller::history(const std::string& name) {
  // Each hash once, newest first, with the latest change from the page that wrote or replaced
  // it and the latest run that ran with it.
  struct Seen {
    std::string hash, page, run;
  };
  std::vector<Seen> seen;
  // The reference holds only until the next call, which may move the vector's elements, so each
  // use below finishes with it first.
  const auto at = [&](const std::string& hash) -> Seen& {
    for (Seen& v : seen)
      if (v.hash == hash) return v;
    return seen.emplace_back(Seen{hash, "", ""});
  };
  if (!config_name(name)) return {};
  // Actions come newest first, so the text already set is the latest and is not overwritten.
  // Changes older than the newest 1000 actions are not seen.
  for (const Action& a : recent_actions(impl_->dir(), 1000)) {
    std::string old_hash, new_hash;
    if (a.what != "config" || !read_config_detail(a.detail, name, old_hash, new_hash)) continue;
    if (Seen& v = at(new_hash); v.page.empty()) v.page = "written from the page " + a.when;
    // The change created the file, so it replaced no version.
    if (old_hash.empty()) continue;
    if (Seen& v = at(old_hash); v.page.empty()) v.page = "replaced from the page " + a.when;
  }
  try {
    catalogue::Catalogue db =
        catalogue::Catalogue::open_read_only(impl_->dir() + "/" + catalogue::default_file);
    std::vector<catalogue::Run> runs = db.runs();
    // Walked from the back, with the first run found for a hash kept. Hashes known only from runs
    // are listed after those from the page.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
      for (const catalogue::ConfigRecord& c : it->configs)
        if (c.name == name)
          if (Seen& v = at(c.hash); v.run.empty())
            v.run = "run " + std::to_string(it->id) + " " + it->started;
  } catch (const std::exception&) {
  }
  std::vector<VersionShown> out;
  for (const Seen& v : seen)
    if (!v.page.empty() || !v.run.empty())
      out.push_back({v.hash, v.page + (v.page.empty() || v.run.empty() ? "" : "; ") + v.run, true});
  return out;
}

std::optional<std::string> Controller::version(const std::string& hash) {
  // Looked up on the controller's thread because write_config changes the map there; the catalogue
  // is asked only when the map lacks the hash.
  std::optional<std::string> found =
      impl_->on_thread<std::optional<std::string>>([&]() -> std::optional<std::string> {
        const auto it = impl_->contents_.find(hash);
        if (it == impl_->contents_.end()) return std::nullopt;
        return it->second;
      });
  if (found) return found;
  try {
    catalogue::Catalogue db =
        catalogue::Catalogue::open_read_only(impl_->dir() + "/" + catalogue::default_file);
    return db.blob(hash);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace monitor::control
