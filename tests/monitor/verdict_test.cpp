// The verdicts of runs: the recorders of ours found alive in a directory from /proc, and the
// verdict of each run of a table, played by the real recorders on the emulated card.
#include "monitor/model/verdict.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <climits>
#include <thread>

#include "formats/kinds.hpp"
#include "formats/layout.hpp"
#include "formats/programs.hpp"
#include "support/launch.hpp"
#include "support/workdir.hpp"

namespace {

using formats::Kind;
using monitor::model::Verdict;
using namespace std::chrono_literals;

TEST(Verdict, CountsAreReadFromNamesAsTheRecordersReadThem) {
  struct Case {
    const char* name;
    Kind kind;
    std::optional<int> count;
    long long wanted;
  } cases[] = {
      {"run_raw_20.bin", Kind::sparse, 20, 20},
      {"run_raw_007.txt", Kind::text, 7, 7},
      {"run_raw_d_5.bin", Kind::dense, 5, 5},
      {"run_cds_d_5.bin", Kind::dense, 5, 5},
      {"run_cds_12.txt", Kind::text, 12, 12},
      {"run_raw_abc.bin", Kind::sparse, 0, 1},  // atoi: 0; a continuous recorder writes one
      {"run_raw_-3.bin", Kind::sparse, -3, 1},
      {"run_raw_ 42x.bin", Kind::sparse, 42, 42},  // blanks before, letters after the digits
      {"ev_raw_-3.txt", Kind::burst_text, -3, 0},  // a burst recorder writes none
      {"ev_raw_4.bin", Kind::burst_sparse, 4, 4},
      {"run_raw_99999999999.bin", Kind::sparse, INT_MAX, INT_MAX},
      {"a_raw_b_raw_6.bin", Kind::sparse, 6, 6},  // the last tag: the label may hold one
      {"hotpixel0.dro", Kind::noise_scan, std::nullopt, -1},
      {"rms0.dro", Kind::map, std::nullopt, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monitor::model::count_in_name(c.name), c.count);
    if (c.count) {
      EXPECT_EQ(monitor::model::wanted_items(c.kind, *c.count), c.wanted);
    }
  }
}

TEST(Verdict, OutputNamesFollowTheRecordersRule) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  } cases[] = {
      {"grab_plain_tagged_dense", {"lab", "20"}, {"lab_raw_d_20.bin"}},
      {"grab_delta_strict_text", {"lab", "007"}, {"lab_cds_007.txt"}},
      {"grab_delta_tagged_sparse", {"lab", "x"}, {"lab_cds_x.bin"}},
      {"grab_plain_strict_sparse", {"a b", "5"}, {"a b_raw_5.bin"}},
      {"burst_window_text", {"ev", "3"}, {"ev_raw_3.txt"}},
      {"burst_fixed_sparse", {"ev", "3"}, {"ev_raw_3.bin"}},
      {"noise_scan", {"50"}, {"hotpixel0.dro", "hotpixel1.dro", "hotpixel2.dro"}},
      {"grab_plain_tagged_dense", {"lab"}, {}},  // a usage error writes nothing
      {"noise_scan", {}, {}},
      {"grab_plain_tagged_dense2", {"lab", "1"}, {}},
      {"frame_info", {"lab", "1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(monitor::model::live_outputs_of(c.program, c.args), c.outputs);
  }
  EXPECT_EQ(formats::program("noise_scan").count({"12"}), 12);
  EXPECT_EQ(formats::program("grab_plain_tagged_dense").count({"lab", "abc"}), 0);
  EXPECT_EQ(formats::program("frame_info").count({"a", "1"}), std::nullopt);
}

// A working directory on the emulated card whose receive utility waits a while before each
// acquisition (and, with hang, hangs from the second one on), so that a run lasts long enough
// to be looked at. Its dumps hold ten frames each, which the verdicts count.
struct SlowCard {
  support::Workdir dir;
  explicit SlowCard(double pause, bool hang = false, const std::string& settings = {})
      : dir("bursts = 10\n" + settings) {
    const std::string real = support::program_path("emulator/rorc_receive");
    dir.utility("rorc_receive",
                std::string("#!/bin/sh\n") +
                    (hang ? "if [ -e .acquired ]; then exec sleep 60; fi\n: > .acquired\n" : "") + "sleep " +
                    std::to_string(pause) + "\nexec '" + real + "' \"$@\"\n");
  }
  std::vector<monitor::model::LiveRecorder> recorders() const {
    struct stat st {};
    EXPECT_EQ(::stat(dir.path().c_str(), &st), 0);
    return monitor::model::find_recorders(st.st_dev, st.st_ino);
  }
  long long frames(const std::string& name, Kind kind) const {
    struct stat st {};
    if (::stat(dir.at(name).c_str(), &st) != 0) return 0;
    return static_cast<long long>(st.st_size) / static_cast<long long>(formats::event_bytes(kind));
  }
  // The verdict of name as the monitor would give it, the file idle for idle seconds.
  monitor::model::Judgement judge(const std::string& name, Kind kind, double idle = 0,
                                  bool damaged = false) const {
    const auto alive = recorders();
    monitor::model::Evidence f;
    f.name = name;
    f.kind = kind;
    f.items = frames(name, kind);
    f.idle = idle;
    f.damaged = damaged;
    f.recorder = monitor::model::writer_of(alive, name);
    return monitor::model::judge(f, monitor::model::stall_after(0.2, 1.0));
  }
};

TEST(Verdict, TheRunsOfATable) {
  const std::string name = "run_raw_25.bin";
  const Kind kind = Kind::sparse;
  // A finished run: complete.
  {
    SlowCard card(0.5);
    const support::Result r = card.dir.run("grab_plain_tagged_sparse", {"run", "25"});
    ASSERT_EQ(r.status, 0) << r.err;
    const monitor::model::Judgement j = card.judge(name, kind, 5);
    EXPECT_EQ(j.verdict, Verdict::complete);
    EXPECT_EQ(j.text, "complete 25/25");
    EXPECT_TRUE(card.recorders().empty());
    // Damage found in it overrides everything.
    EXPECT_EQ(card.judge(name, kind, 5, true).verdict, Verdict::damaged);

    // A second run under the same name, killed after its first acquisition: ended early, though
    // the name had a complete run before.
    support::Child again = card.dir.start("grab_plain_tagged_sparse", {"run", "25"});
    ASSERT_TRUE(again.until([&] { return card.frames(name, kind) == 10; }));
    // Still going: running, and found with its program, count and pid.
    const auto alive = card.recorders();
    ASSERT_EQ(alive.size(), 1u);
    EXPECT_EQ(alive[0].pid, again.pid());
    EXPECT_EQ(alive[0].program, "grab_plain_tagged_sparse");
    EXPECT_EQ(alive[0].count, 25);
    EXPECT_EQ(alive[0].outputs, std::vector<std::string>{name});
    EXPECT_FALSE(alive[0].stopped);
    monitor::model::Judgement j2 = card.judge(name, kind, 0);
    EXPECT_EQ(j2.verdict, Verdict::running);
    EXPECT_EQ(j2.text, "running 10/25");
    again.signal(SIGKILL);
    again.finish();
    j2 = card.judge(name, kind, 3);
    EXPECT_EQ(j2.verdict, Verdict::ended_early);
    EXPECT_EQ(j2.text, "ended early at 10 of 25");
  }
  // Stopped with SIGSTOP: stalled, and told that the recorder is stopped.
  {
    SlowCard card(0.3);
    support::Child rec = card.dir.start("grab_plain_tagged_sparse", {"run", "25"});
    ASSERT_TRUE(rec.until([&] { return card.frames(name, kind) >= 10; }));
    rec.signal(SIGSTOP);
    ASSERT_TRUE(rec.until([&] {
      const auto alive = card.recorders();
      return !alive.empty() && alive[0].stopped;
    }));
    const monitor::model::Judgement j = card.judge(name, kind, 0.5);
    EXPECT_EQ(j.verdict, Verdict::stalled);
    EXPECT_NE(j.text.find("stalled for 0 s at 10 of 25"), std::string::npos) << j.text;
    EXPECT_NE(j.detail.find("stopped"), std::string::npos) << j.detail;
    rec.signal(SIGCONT);
    EXPECT_EQ(rec.stop(SIGTERM), 143);
  }
  // A recorder that waits on a card that answers no more: running at first, stalled once the
  // file has been idle for longer than a few acquisitions take.
  {
    SlowCard card(0, true);
    support::Child rec = card.dir.start("grab_plain_tagged_sparse", {"run", "25"});
    ASSERT_TRUE(rec.until([&] { return card.frames(name, kind) >= 10; }));
    EXPECT_EQ(card.judge(name, kind, 0.5).verdict, Verdict::running);
    const monitor::model::Judgement j = card.judge(name, kind, 12.5);
    EXPECT_EQ(j.verdict, Verdict::stalled);
    EXPECT_EQ(j.text, "stalled for 12 s at 10 of 25");
    EXPECT_EQ(j.stalled_for, 12.5);
    rec.signal_group(SIGKILL);
  }
  // Ended early on a dead card (the recorder exits 1 after its first acquisition).
  {
    SlowCard card(0, false, "dead_from = 2\n");
    const support::Result r = card.dir.run("grab_plain_tagged_sparse", {"run", "1000"});
    ASSERT_EQ(r.status, 1);
    ASSERT_TRUE(support::ends_on_bad_dump(r.out));
    const monitor::model::Judgement j = card.judge("run_raw_1000.bin", kind, 1);
    EXPECT_EQ(j.verdict, Verdict::ended_early);
    EXPECT_EQ(j.text, "ended early at 10 of 1000");
    // What the catalogue adds when it recorded the run.
    catalogue::Run run;
    run.program = "grab_plain_tagged_sparse";
    run.args = {"run", "1000"};
    run.state = "ended";
    run.exit_status = 1;
    run.ended = "2026-01-01T00:00:00.000000Z";
    monitor::model::Evidence f;
    f.name = "run_raw_1000.bin";
    f.kind = kind;
    f.items = 10;
    f.run = &run;
    const monitor::model::Judgement with_run = monitor::model::judge(f, 5);
    EXPECT_EQ(with_run.text, "ended early at 10 of 1000");
    EXPECT_EQ(with_run.detail, "exit status 1, ended 2026-01-01T00:00:00.000000Z");
    // Why it ended, in the recorder's words, wherever its messages put it: the dead card's
    // message without a line end after the counts, a card utility's failure on stderr.
    struct Told {
      const char* out;
      const char* err;
      const char* reason;
    } told[] = {
        {"There are 10 events\nData received in kvz.dro is wrong!!!!!!!!!! ", "",
         "Data received in kvz.dro is wrong!!!!!!!!!!"},
        {"There are 10 events\n",
         "grab_plain_tagged_sparse: \"./rorc_receive -k kvz.dro\" failed: exit status 2\nsomething else\n",
         "grab_plain_tagged_sparse: \"./rorc_receive -k kvz.dro\" failed: exit status 2"},
        {"There are 10 events\n", "", ""},
    };
    for (const Told& t : told) {
      run.stdout_tail = t.out;
      run.stderr_tail = t.err;
      EXPECT_EQ(monitor::model::judge(f, 5).reason, t.reason) << t.out << t.err;
    }
    // Killed daq_run, its recorder finished alone: the file's count and the lost record both told.
    run.state = "lost";
    run.exit_status.reset();
    run.ended.clear();
    run.id = 7;
    run.stdout_tail = run.stderr_tail = "";
    f.items = 1000;
    const monitor::model::Judgement lost = monitor::model::judge(f, 5);
    EXPECT_EQ(lost.verdict, Verdict::complete);
    EXPECT_EQ(lost.text, "complete 1000/1000; daq_run was killed, its record is lost");
    EXPECT_EQ(lost.detail, "daq_run was killed: run 7 has no end in the catalogue");
  }
  // Killed (SIGKILL) in the middle: ended early.
  {
    SlowCard card(0.3);
    support::Child rec = card.dir.start("grab_plain_tagged_sparse", {"run", "25"});
    ASSERT_TRUE(rec.until([&] { return card.frames(name, kind) >= 10; }));
    rec.signal_group(SIGKILL);
    rec.finish();
    const monitor::model::Judgement j = card.judge(name, kind, 1);
    EXPECT_EQ(j.verdict, Verdict::ended_early);
    EXPECT_EQ(j.text, "ended early at " + std::to_string(card.frames(name, kind)) + " of 25");
  }
}

TEST(Verdict, BurstFilesCountEventsAndNoiseScansNeedTheirRecorder) {
  monitor::model::Evidence f;
  f.name = "ev_raw_3.txt";
  f.kind = Kind::burst_text;
  f.items = 3;
  monitor::model::Judgement j = monitor::model::judge(f, 5);
  EXPECT_EQ(j.text, "complete 3/3");
  EXPECT_EQ(j.unit, "events");
  // burst_fixed_sparse's events under a raw sparse name: five frames to an event.
  f.name = "ev_raw_3.bin";
  f.kind = Kind::sparse;
  f.items = 15;
  EXPECT_EQ(monitor::model::judge(f, 5).text, "complete 3/3 events");
  f.items = 3;
  EXPECT_EQ(monitor::model::judge(f, 5).text, "complete 3/3");
  f.name = "hotpixel1.dro";
  f.kind = Kind::noise_scan;
  f.items = 40;
  j = monitor::model::judge(f, 5);
  EXPECT_EQ(j.verdict, Verdict::ended);
  EXPECT_EQ(j.text, "ended at 40 frames");
  monitor::model::LiveRecorder scan;
  scan.program = "noise_scan";
  scan.count = 50;
  scan.outputs = monitor::model::live_outputs_of("noise_scan", {"50"});
  f.recorder = &scan;
  EXPECT_EQ(monitor::model::judge(f, 5).text, "running 40/50");
  f.name = "rms0.dro";
  f.kind = Kind::map;
  f.recorder = nullptr;
  EXPECT_EQ(monitor::model::judge(f, 5).verdict, Verdict::none);
}

}  // namespace
