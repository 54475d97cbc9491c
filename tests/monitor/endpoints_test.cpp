// daq_monitor's endpoints: the file list and the figures of a file that a recorder grows on the
// emulated card, every kind of file, damaged files.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/reader.hpp"
#include "inspect/stats.hpp"
#include "monitor/monitor_fixture.hpp"
#include "support/frames.hpp"
#include "support/text.hpp"

namespace monitortest {
namespace {

using nlohmann::json;
using stream::frame_size;
using support::dense_frame;
using support::repeat;
using support::sparse_frame;
using support::text_frame;

json get_json(httplib::Client& c, const std::string& target) {
  const httplib::Result r = c.Get(target);
  if (!r) throw std::runtime_error(target + ": no answer");
  if (r->status != 200) throw std::runtime_error(target + ": status " + std::to_string(r->status));
  return json::parse(r->body);
}

const json* entry(const json& files, const std::string& name) {
  for (const json& f : files["files"])
    if (f["name"] == name) return &f;
  return nullptr;
}

// Sets the modification time of path that many seconds back.
void age(const fs::path& path, int seconds) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Mean and RMS of frame k of a sparse file, computed here.
inspect::Stats sparse_frame_stats(const std::string& bytes, long long k) {
  constexpr std::size_t size = formats::sparse::frame_bytes;
  const std::vector<std::int16_t> samples =
      support::samples_of(std::string_view(bytes).substr(static_cast<std::size_t>(k) * size, size));
  return inspect::stats_of(std::vector<std::int32_t>(samples.begin(), samples.end()));
}

TEST(MonitorLive, FiguresOfAFileThatARecorderGrows) {
  support::Workdir dir;
  // 50 dumps of 10 frames, a twentieth of a second apart: long enough (two and a half seconds
  // at least, on any machine) for the rates, taken over at least half a second, to show.
  constexpr long long total = 500;
  pace_card(dir, 0.05);
  Monitor monitor(dir.path());
  auto c = monitor.client();
  const std::string name = "live_raw_" + std::to_string(total) + ".bin";
  support::Child recorder = dir.start("grab_plain_tagged_sparse", {"live", std::to_string(total)});

  // While it records: the count only grows, every figure agrees with the size, and the file is
  // whole or has its last frame being written, never damaged or cut short.
  std::vector<long long> seen;
  bool rate = false, growing = false;
  const Clock::time_point until = Clock::now() + patience;
  while (recorder.running() && Clock::now() < until) {
    const httplib::Result r = c->Get("/api/status?name=" + name);
    if (r && r->status == 200) {
      const json s = json::parse(r->body);
      const long long frames = s["frames"], size = s["size"];
      EXPECT_EQ(frames, size / static_cast<long long>(formats::sparse::frame_bytes));
      EXPECT_TRUE(s["state"] == "whole" || s["state"] == "writing") << s["state"] << " " << s["problem"];
      EXPECT_EQ(s["kind"], "sparse");
      EXPECT_EQ(s["latest"], frames - 1);
      if (!seen.empty()) {
        EXPECT_GE(frames, seen.back());
      }
      seen.push_back(frames);
      if (s["fps"].is_number() && s["fps"].get<double>() > 0 && s["mbps"].get<double>() > 0) rate = true;
      if (s["growing"] == true) growing = true;
    }
    std::this_thread::sleep_for(50ms);
  }
  const support::Result recorded = recorder.finish();
  ASSERT_FALSE(recorder.hung()) << "the recorder did not end within " << support::patience << " s";
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  ASSERT_FALSE(seen.empty());
  const std::set<long long> distinct(seen.begin(), seen.end());
  EXPECT_GE(std::count_if(distinct.begin(), distinct.end(), [](long long n) { return n > 0 && n < total; }),
            2)
      << "the count was seen growing";
  EXPECT_TRUE(rate) << "frames/s and MB/s while it records";
  EXPECT_TRUE(growing);

  // Once done: all frames, whole; the chart fills with the last 300 frames, and its figures
  // are those of the frames.
  json s;
  ASSERT_TRUE(eventually([&] {
    s = get_json(*c, "/api/status?name=" + name);
    return s["frames"] == total && s["chart"].size() == 300 && s["growing"] == false;
  }));
  EXPECT_EQ(s["state"], "whole");
  EXPECT_EQ(s["size"], total * static_cast<long long>(formats::sparse::frame_bytes));
  EXPECT_EQ(s["latest"], total - 1);
  EXPECT_EQ(s["chart_first"], total - 300);
  const std::string bytes = dir.read(name);
  for (std::size_t i = 0; i < 300; ++i) {
    const json& p = s["chart"][i];
    ASSERT_EQ(p[0], total - 300 + static_cast<long long>(i));
    if (i % 60 == 0 || i == 299) {
      const inspect::Stats expected = sparse_frame_stats(bytes, p[0]);
      EXPECT_NEAR(p[1].get<double>(), expected.mean, 1e-5 * std::abs(expected.mean)) << "frame " << p[0];
      EXPECT_NEAR(p[2].get<double>(), expected.rms(), 1e-5 * expected.rms()) << "frame " << p[0];
    }
  }
  const inspect::Stats last = sparse_frame_stats(bytes, total - 1);
  EXPECT_NEAR(s["latest_stats"]["mean"].get<double>(), last.mean, 1e-5 * std::abs(last.mean));
  EXPECT_EQ(s["latest_stats"]["min"], last.min);
  EXPECT_EQ(s["latest_stats"]["max"], last.max);

  // The list: the recorder's file, selected as the one that grew last; nothing of the working
  // directory that is not a file of the toolkit (the dump, the settings, the utilities).
  const json files = get_json(*c, "/api/files");
  EXPECT_EQ(files["selected"], name);
  EXPECT_EQ(files["log"], true);
  ASSERT_EQ(files["files"].size(), 1u) << files.dump();
  const json& f = files["files"][0];
  EXPECT_EQ(f["kind"], "sparse");
  EXPECT_EQ(f["frames"], total);
  EXPECT_EQ(f["state"], "whole");

  // The utilities' log, and the page itself.
  const httplib::Result log = c->Get("/api/log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 200);
  EXPECT_NE(log->body.find("./rorc_receive -k kvz.dro\n"), std::string::npos);
  const httplib::Result page = c->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>pixdaq monitor</title>"), std::string::npos);
  EXPECT_EQ(page->body.find("http"), std::string::npos) << "the page loads nothing from anywhere";
}

class MonitorFiles : public support::InWorkdir {};

TEST_F(MonitorFiles, EveryKindWithItsCounts) {
  const auto p = support::odd_even();
  write("a_raw_2.txt", repeat(text_frame(*p), 2));
  write("b_raw_1.txt", support::text_event(std::vector<stream::Frame>(5, *p)));
  write("c_cds_d_3.bin", repeat(dense_frame(*p), 3));
  write("d_raw_4.bin", repeat(sparse_frame(*p), 4));
  write("e_raw_d_0.bin", "");
  write("hotpixel2.dro", repeat(dense_frame(*p), 2));
  write("rms1.dro", support::map_of([](int q) { return q == 777 ? 50.0f : q == 4242 ? 30.0f : 2.5f; }));
  write("hot.dro", support::mask_bytes({{1230, 5}, {2000, 2}}));
  for (const char* other :
       {"notes.txt", "kvz.dro", "x.bin", "raw.txt", "emulator.conf", "rms.dro", "hotpixelx.dro"})
    write(other, "not a file of the toolkit\n");

  Monitor monitor(path());
  auto c = monitor.client();
  const json files = get_json(*c, "/api/files");
  struct Expected {
    const char* name;
    const char* kind;
    long long frames, events, values;
  };
  const Expected table[] = {
      {"a_raw_2.txt", "text", 2, 2, 0},         {"b_raw_1.txt", "burst-text", 5, 1, 0},
      {"c_cds_d_3.bin", "dense", 3, 3, 0},      {"d_raw_4.bin", "sparse", 4, 4, 0},
      {"e_raw_d_0.bin", "dense", 0, 0, 0},      {"hot.dro", "mask", 0, 0, 2},
      {"hotpixel2.dro", "noise-scan", 2, 2, 0}, {"rms1.dro", "map", 0, 0, 84480},
  };
  ASSERT_EQ(files["files"].size(), std::size(table)) << files.dump(1);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const Expected& e = table[i];
    const json& f = files["files"][i];  // in name order
    SCOPED_TRACE(e.name);
    EXPECT_EQ(f["name"], e.name);
    EXPECT_EQ(f["kind"], e.kind);
    EXPECT_EQ(f["frames"], e.frames);
    EXPECT_EQ(f["events"], e.events);
    EXPECT_EQ(f["values"], e.values);
    EXPECT_EQ(f["state"], "whole") << f["problem"];
    const json s = get_json(*c, "/api/status?name=" + std::string(e.name));
    EXPECT_EQ(s["state"], "whole") << s["problem"];
    EXPECT_EQ(s["frames"], e.frames);
  }
  // Frame figures: the odd/even frames have mean 2 and RMS 1.
  const json text = get_json(*c, "/api/status?name=a_raw_2.txt");
  ASSERT_EQ(text["chart"].size(), 2u);
  EXPECT_EQ(text["chart"][1], json::array({1, 2, 1}));
  const json sparse = get_json(*c, "/api/status?name=d_raw_4.bin");
  EXPECT_EQ(sparse["latest_stats"]["count"], 16896);

  // The noise map: its channel and its noisiest pixels first.
  const json map = get_json(*c, "/api/status?name=rms1.dro");
  EXPECT_EQ(map["channel"], 1);
  ASSERT_GE(map["hot"].size(), 2u);
  EXPECT_EQ(map["hot"][0], json::array({777, 50}));
  EXPECT_EQ(map["hot"][1], json::array({4242, 30}));
  EXPECT_EQ(map["nan"], 0);
  EXPECT_EQ(map["stats"]["max"], 50);
  // The mask: its pixels with their channel flags, and the count per channel.
  const json mask = get_json(*c, "/api/status?name=hot.dro");
  EXPECT_EQ(mask["hot"], json::parse("[[1230,5],[2000,2]]"));
  EXPECT_EQ(mask["channels"], json::parse("[1,1,1]"));
  EXPECT_EQ(files["log"], false);
  EXPECT_EQ(c->Get("/api/log")->status, 404);
}

TEST_F(MonitorFiles, DamagedFilesAreToldAsSuch) {
  const auto p = support::odd_even();
  const std::string text = text_frame(*p);
  const std::string dense = dense_frame(*p);
  const long long R = static_cast<long long>(text.size());

  std::string bad_sample = repeat(text, 2);
  bad_sample.replace(static_cast<std::size_t>(R + 7 + 11 * 5), 10, "0xZZZZZZZZ");
  std::string no_marker = repeat(text, 3);
  no_marker.replace(static_cast<std::size_t>(2 * R), 6, "markex");
  std::string shifted = repeat(text, 2);
  shifted.erase(100, 11);  // frame 0 is one line short: frame 1 starts too early
  std::string bad_event = "cccccccccc\n" + repeat(text, 5) + "cccccccccX\n" + repeat(text, 5);
  std::string mask_order = "0x0007d002\n0x0004ce05\n";

  struct Case {
    const char* name;
    std::string content;
    bool fresh;  // modified just now, as a file being written
    const char* state;
    const char* problem;  // a part of what is told
  };
  const Case table[] = {
      {"sample_raw_2.txt", bad_sample, false, "damaged", "frame 1, line 84488 (byte 929349): slot 5"},
      {"marker_raw_3.txt", no_marker, false, "damaged",
       "frame 2, line 168963 (byte 1858574): expected \"marker\""},
      {"shift_raw_2.txt", shifted, false, "damaged", "frame 0"},
      {"event_raw_2.txt", bad_event, false, "damaged", "event 1, frame 5"},
      {"junk_cds_1.txt", std::string(static_cast<std::size_t>(R), 'x'), false, "damaged",
       "expected \"marker\""},
      {"cut_raw_d_2.bin", dense + dense.substr(0, 1000), false, "cut short", "frame 1 is incomplete"},
      {"grow_raw_d_2.bin", dense + dense.substr(0, 1000), true, "writing", "frame 1 is incomplete"},
      {"rms0.dro", std::string(1000, '\0'), false, "cut short", "after 250 of 84480 values"},
      {"hot.dro", mask_order, false, "damaged", "not in ascending pixel order"},
  };
  for (const Case& k : table) {
    write(k.name, k.content);
    if (!k.fresh) age(at(k.name), 60);
  }
  Monitor monitor(path());
  auto c = monitor.client();
  // A file being written was modified a moment ago: stamped again right before each look, so
  // that a slow machine does not age it past the monitor's two seconds.
  const auto stamp_fresh = [&] {
    for (const Case& k : table)
      if (k.fresh) age(at(k.name), 0);
  };
  for (const Case& k : table) {
    SCOPED_TRACE(k.name);
    stamp_fresh();
    const json s = get_json(*c, "/api/status?name=" + std::string(k.name));
    EXPECT_EQ(s["state"], k.state);
    EXPECT_NE(s["problem"].get<std::string>().find(k.problem), std::string::npos) << s["problem"];
  }
  // Damage found reading a file stays in the list.
  std::this_thread::sleep_for(300ms);
  stamp_fresh();
  const json files = get_json(*c, "/api/files");
  for (const Case& k : table) {
    const json* f = entry(files, k.name);
    ASSERT_NE(f, nullptr) << k.name;
    EXPECT_EQ((*f)["state"], k.state) << k.name;
  }
}

// Text files with holes (made longer without being written, as truncate does; the hole reads as
// NUL bytes): the monitor finds them damaged where frame_info does, with frame_info's count and
// words, from its first look on and at every update after.
TEST_F(MonitorFiles, HolesInTextFilesAreFoundAsFrameInfoFindsThem) {
  const auto p = support::odd_even();
  const std::string frame = text_frame(*p);
  const long long R = static_cast<long long>(frame.size());
  const std::string event = support::text_event(std::vector<stream::Frame>(5, *p));
  struct Case {
    const char* name;
    std::string written;  // what is written at byte 0
    long long after;      // then a hole up to this size
    std::string tail;     // and this written behind it
    long long frames;     // the whole frames before the hole
    const char* count;    // frame_info's count of them
  };
  const Case table[] = {
      // 3 frames and 2 GiB of hole; a hole between frames; one within a frame; one in an event.
      {"tail_raw_3.txt", repeat(frame, 3), 2LL << 30, "", 3, "  frames: 3, "},
      {"middle_raw_6.txt", repeat(frame, 3), 5 * R, frame, 3, "  frames: 3, "},
      {"inside_cds_3.txt", repeat(frame, 2) + frame.substr(0, 5000), 3 * R, "", 2, "  frames: 2, "},
      {"event_raw_2.txt", event + "cccccccccc\n" + frame, 1LL << 30, "", 5, "  events: 1 (6 frames), "},
  };
  std::vector<std::string> told;
  for (const Case& c : table) {
    write(c.name, c.written);
    const int fd = ::open(at(c.name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.after), 0);
    if (!c.tail.empty()) {
      ASSERT_EQ(::pwrite(fd, c.tail.data(), c.tail.size(), c.after), static_cast<ssize_t>(c.tail.size()));
    }
    ::close(fd);
    age(at(c.name), 60);
    const int rd = ::open(at(c.name).c_str(), O_RDONLY | O_CLOEXEC);
    const off_t hole = ::lseek(rd, 0, SEEK_HOLE);
    ::close(rd);
    if (hole >= static_cast<off_t>(fs::file_size(at(c.name))))
      GTEST_SKIP() << "the file system here keeps no holes: " << path();
    // frame_info's account: "  frames: N, broken at WHERE".
    const support::Result r = run("frame_info", {c.name});
    const std::size_t at_where = r.out.find(", broken at ");
    ASSERT_NE(at_where, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.count), std::string::npos) << r.out;
    told.push_back(r.out.substr(at_where + 12, r.out.find('\n', at_where) - at_where - 12));
  }
  Monitor monitor(path());
  auto client = monitor.client();
  for (int update = 0; update < 4; ++update) {
    for (std::size_t i = 0; i < std::size(table); ++i) {
      SCOPED_TRACE(std::string(table[i].name) + ", update " + std::to_string(update));
      const json s = get_json(*client, "/api/status?name=" + std::string(table[i].name));
      EXPECT_EQ(s["state"], "damaged");
      EXPECT_EQ(s["problem"], told[i]);
      EXPECT_EQ(s["frames"], table[i].frames);
      const json files = get_json(*client, "/api/files");
      const json* f = entry(files, table[i].name);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ((*f)["problem"], told[i]);
    }
    std::this_thread::sleep_for(300ms);  // past the figures' refresh: the next answers are new ones
  }
}

// Bytes that process pid has read so far (its "rchar").
long long bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

TEST_F(MonitorFiles, AHugeFileCostsAnUpdateNoMoreThanASmallOne) {
  // 100 GB of dense frames, a sparse file on disk: about 592000 frames of zeros.
  constexpr long long frame = formats::dense::frame_bytes;
  const long long size = 100'000'000'000LL / frame * frame;
  { std::ofstream make(at("huge_raw_d_1.bin")); }
  ASSERT_EQ(truncate(at("huge_raw_d_1.bin").c_str(), size), 0);
  Monitor monitor(path());
  auto c = monitor.client();
  get_json(*c, "/api/files");
  const pid_t pid = monitor.process().pid();
  long long before = bytes_read(pid);
  ASSERT_GE(before, 0);
  for (int update = 0; update < 4; ++update) {
    const json s = get_json(*c, "/api/status?name=huge_raw_d_1.bin");
    EXPECT_EQ(s["frames"], size / frame);
    EXPECT_EQ(s["latest"], size / frame - 1);
    EXPECT_EQ(s["latest_stats"]["max"], 0);
    const long long after = bytes_read(pid);
    EXPECT_LE(after - before, 17LL << 20) << "one update read at most its 16 MiB of frames";
    before = after;
    std::this_thread::sleep_for(300ms);
  }
  // The chart has filled in with the last 300 frames meanwhile.
  const json s = get_json(*c, "/api/status?name=huge_raw_d_1.bin");
  EXPECT_EQ(s["chart"].size(), 300u);
  EXPECT_EQ(s["chart_first"], size / frame - 300);
}

TEST_F(MonitorFiles, AFileEmptiedAndWrittenAnewStartsOver) {
  const auto p = support::odd_even(), n = support::odd_even(true);
  write("run_raw_d_5.bin", repeat(dense_frame(*p), 5));
  Monitor monitor(path());
  auto c = monitor.client();
  json s = get_json(*c, "/api/status?name=run_raw_d_5.bin");
  EXPECT_EQ(s["frames"], 5);
  EXPECT_EQ(s["latest_stats"]["mean"], 2);
  // A new run of the same recorder empties the file and writes it again (same inode).
  {
    std::ofstream out(at("run_raw_d_5.bin"), std::ios::binary | std::ios::trunc);
    const std::string d = dense_frame(*n);
    out.write(d.data(), static_cast<std::streamsize>(d.size()));
  }
  ASSERT_TRUE(eventually([&] {
    s = get_json(*c, "/api/status?name=run_raw_d_5.bin");
    return s["frames"] == 1;
  }));
  EXPECT_EQ(s["latest_stats"]["mean"], -2);
  EXPECT_EQ(s["chart"], json::parse("[[0,-2,1]]"));
}

// A file replaced in place (emptied in the same inode and written again, as a new run of the
// same name is) is a new file, whether it grew past the old size, kept its size or begins as the
// old one did: nothing found in the old one stays with it.
TEST_F(MonitorFiles, AFileRewrittenInPlaceIsANewFile) {
  const auto p = support::odd_even(), n = support::odd_even(true);
  const std::string text = text_frame(*p);
  std::string damaged = repeat(text, 3);
  damaged.replace(text.size() + 7 + 11 * 5, 10, "0xZZZZZZZZ");  // frame 1, a bad sample
  std::string no_marker = repeat(text, 3);
  no_marker.replace(0, 6, "markex");  // frame 0
  struct Case {
    const char* name;
    std::string before, after;
    long long frames;
    double mean;
  };
  const Case table[] = {
      {"other_raw_5.txt", damaged, repeat(text_frame(*n), 5), 5, -2},  // damaged, then another run
      {"same_raw_5.txt", damaged, repeat(text, 5), 5,
       2},  // damaged, then the same run whole: same first bytes
      {"first_raw_5.txt", no_marker, repeat(text, 5), 5, 2},  // damaged in frame 0, then whole
      {"size_raw_d_3.bin", repeat(dense_frame(*p), 3), repeat(dense_frame(*n), 3), 3, -2},  // the same size
  };
  for (const Case& k : table) {
    write(k.name, k.before);
    age(at(k.name), 60);
  }
  Monitor monitor(path());
  auto c = monitor.client();
  for (const Case& k : table) {
    const json s = get_json(*c, "/api/status?name=" + std::string(k.name));
    EXPECT_EQ(s["state"], k.before == damaged || k.before == no_marker ? "damaged" : "whole") << k.name;
  }
  std::this_thread::sleep_for(300ms);
  for (const Case& k : table) {
    const int fd = ::open(at(k.name).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, k.after.data(), k.after.size()), static_cast<ssize_t>(k.after.size()));
    ::close(fd);
    age(at(k.name), 30);
  }
  for (const Case& k : table) {
    SCOPED_TRACE(k.name);
    json s;
    const bool renewed = eventually([&] {
      s = get_json(*c, "/api/status?name=" + std::string(k.name));
      return s["state"] == "whole" && s["frames"] == k.frames && s["latest"] == k.frames - 1;
    });
    EXPECT_TRUE(renewed) << s.dump();
    EXPECT_EQ(s["problem"], "");
    EXPECT_EQ(s["latest_stats"]["mean"], k.mean);
    for (const json& point : s["chart"]) EXPECT_EQ(point[1], k.mean) << "a point of the old run";
    // The listing is brought up to date on its own round: it follows within the same bound.
    json listed;
    EXPECT_TRUE(eventually([&] {
      listed = (*entry(get_json(*c, "/api/files"), k.name))["state"];
      return listed == "whole";
    })) << listed;
  }
}

// 100 000 known files and one that grows: the one that grows is found, chosen and answered for,
// and so is every other known file, whether the cut list shows it or not.
TEST_F(MonitorFiles, AmongManyFilesTheGrowingOneIsFound) {
  constexpr int many = 100000;
  for (int i = 0; i < many; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06d_raw_d_1.bin", i);
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  Monitor monitor(path());
  auto c = monitor.client();
  const std::string live = "live_raw_d_2000.bin";
  const std::string frame = dense_frame(*support::odd_even());
  std::atomic<bool> writing{true};
  std::jthread recorder([&] {
    const int fd = ::open(at(live).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int k = 0; fd >= 0 && k < 40 && writing; ++k) {
      if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
      std::this_thread::sleep_for(50ms);
    }
    if (fd >= 0) ::close(fd);
  });
  json files;
  const bool chosen = eventually([&] {
    try {
      files = get_json(*c, "/api/files");  // the first look at 100 000 files may take a while
    } catch (const std::runtime_error&) {
      return false;
    }
    return files["selected"] == live;
  });
  EXPECT_TRUE(chosen) << "selected: " << files["selected"];
  EXPECT_EQ(files["known"], many + 1);
  EXPECT_EQ(files["files"].size(), 1000u);
  EXPECT_TRUE(files["truncated"]);
  EXPECT_NE(entry(files, live), nullptr) << "the list, cut, keeps the newest";
  long long seen = 0;
  ASSERT_TRUE(eventually([&] {
    const json s = get_json(*c, "/api/status?name=" + live);
    seen = s["frames"];
    return seen >= 3;
  }));
  writing = false;
  recorder.join();
  EXPECT_GE(get_json(*c, "/api/status?name=" + live)["frames"].get<long long>(), seen);
  // A file that the cut list leaves out is answered all the same.
  for (const char* other : {"f000000_raw_d_1.bin", "f000007_raw_d_1.bin", "f099999_raw_d_1.bin"})
    EXPECT_EQ(get_json(*c, "/api/status?name=" + std::string(other))["frames"], 0) << other;
  EXPECT_EQ(c->Get("/api/status?name=f100000_raw_d_1.bin")->status, 404);
}

// The directory watched is deleted and made anew, or moved away and replaced by a new one: the
// monitor says that it is gone while it is, and then shows the new one's files.
TEST_F(MonitorFiles, TheDirectoryIsFollowedWhenReplaced) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    const fs::path dir = path() / (moved ? "moved" : "deleted");
    fs::create_directories(dir);
    support::write_file(dir / "old_raw_d_1.bin", dense_frame(*support::odd_even()));
    Monitor monitor(dir);
    auto c = monitor.client();
    ASSERT_NE(entry(get_json(*c, "/api/files"), "old_raw_d_1.bin"), nullptr);
    if (moved) {
      fs::rename(dir, path() / "moved.old");
    } else {
      fs::remove_all(dir);
    }
    json files;
    EXPECT_TRUE(eventually([&] {
      files = get_json(*c, "/api/files");
      return files["gone"] == true;
    })) << files.dump();
    EXPECT_TRUE(files["files"].empty());
    EXPECT_EQ(c->Get("/api/status?name=old_raw_d_1.bin")->status, 404);
    EXPECT_NE(monitor.err().find(dir.string() + " is gone"), std::string::npos) << monitor.err();
    fs::create_directories(dir);
    support::write_file(dir / "new_raw_d_1.bin", dense_frame(*support::odd_even()));
    EXPECT_TRUE(eventually([&] {
      files = get_json(*c, "/api/files");
      return entry(files, "new_raw_d_1.bin") != nullptr;
    })) << files.dump();
    EXPECT_EQ(files["gone"], false);
    EXPECT_EQ(entry(files, "old_raw_d_1.bin"), nullptr);
    EXPECT_EQ(get_json(*c, "/api/status?name=new_raw_d_1.bin")["frames"], 1);
    EXPECT_NE(monitor.err().find(dir.string() + " is back"), std::string::npos) << monitor.err();
  }
  // The default directory, ".", deleted and made anew: followed by its path, not as the
  // directory left behind.
  {
    const fs::path dir = path() / "here";
    fs::create_directories(dir);
    support::Child here(dir, {support::program_path("daq_monitor"), "--port", "0"});
    ASSERT_TRUE(here.until([&] { return here.err().find("on http://") != std::string::npos; }));
    const int port = std::stoi(here.err().substr(here.err().rfind(':') + 1));
    httplib::Client hc("127.0.0.1", port);
    hc.set_read_timeout(answer_limit);
    ASSERT_EQ(hc.Get("/api/files")->status, 200);
    fs::remove_all(dir);
    EXPECT_TRUE(eventually([&] { return json::parse(hc.Get("/api/files")->body)["gone"] == true; }));
    fs::create_directories(dir);
    support::write_file(dir / "new_raw_d_1.bin", dense_frame(*support::odd_even()));
    EXPECT_TRUE(eventually(
        [&] { return entry(json::parse(hc.Get("/api/files")->body), "new_raw_d_1.bin") != nullptr; }));
    EXPECT_EQ(here.stop(SIGTERM), 143);
    EXPECT_NE(here.err().find(dir.string() + " is gone"), std::string::npos) << here.err();
    EXPECT_EQ(here.err().find("replaced"), std::string::npos) << here.err();
  }
  // Replaced between two looks, without a moment of absence.
  const fs::path dir = path() / "swapped";
  fs::create_directories(dir);
  support::write_file(dir / "old_raw_d_1.bin", dense_frame(*support::odd_even()));
  Monitor monitor(dir);
  auto c = monitor.client();
  ASSERT_NE(entry(get_json(*c, "/api/files"), "old_raw_d_1.bin"), nullptr);
  fs::create_directories(path() / "swapped.new");
  support::write_file(path() / "swapped.new" / "new_raw_d_1.bin", dense_frame(*support::odd_even()));
  fs::rename(dir, path() / "swapped.old");
  fs::rename(path() / "swapped.new", dir);
  json files;
  EXPECT_TRUE(eventually([&] {
    files = get_json(*c, "/api/files");
    return entry(files, "new_raw_d_1.bin") != nullptr && entry(files, "old_raw_d_1.bin") == nullptr;
  })) << files.dump();
}

// Stamps that another clock set: a file stamped an hour ahead (a file server's clock, a copy
// that kept its stamps) is not growing once its moment has passed and is not the file that grew
// last; a file that grows while its stamps stay a minute behind (a file server's clock behind)
// is growing and is the one chosen.
TEST_F(MonitorFiles, StampsOfAnotherClockMisleadNothing) {
  const std::string frame = dense_frame(*support::odd_even());
  write("ahead_raw_d_1.bin", frame);
  {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 3600;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, at("ahead_raw_d_1.bin").c_str(), times, 0), 0);
  }
  write("behind_raw_d_9.bin", "");
  age(at("behind_raw_d_9.bin"), 60);
  Monitor monitor(path());
  auto c = monitor.client();
  get_json(*c, "/api/files");  // the first look
  // Half a frame at a time, ten times a second, until the test has seen what it looks for.
  std::atomic<bool> writing{true};
  std::jthread recorder([&] {
    const int fd = ::open(at("behind_raw_d_9.bin").c_str(), O_WRONLY | O_APPEND);
    const Clock::time_point until = Clock::now() + patience;
    while (fd >= 0 && writing && Clock::now() < until) {
      const std::string_view half(frame.data(), frame.size() / 2);
      if (::write(fd, half.data(), half.size()) != static_cast<ssize_t>(half.size())) break;
      age(at("behind_raw_d_9.bin"), 60);
      std::this_thread::sleep_for(100ms);
    }
    if (fd >= 0) ::close(fd);
  });
  json files, behind;
  // The moment the monitor first saw the file ahead passes: it is not growing.
  const bool settled = eventually([&] {
    files = get_json(*c, "/api/files");
    const json* ahead = entry(files, "ahead_raw_d_1.bin");
    return ahead && (*ahead)["growing"] == false;
  });
  EXPECT_TRUE(settled) << files.dump();
  const bool chosen = eventually([&] {
    files = get_json(*c, "/api/files");
    return files["selected"] == "behind_raw_d_9.bin";
  });
  EXPECT_TRUE(chosen) << files.dump();
  EXPECT_EQ((*entry(files, "ahead_raw_d_1.bin"))["growing"], false);
  const bool grows = eventually([&] {
    behind = get_json(*c, "/api/status?name=behind_raw_d_9.bin");
    return behind["growing"] == true && behind["frames"] > 0 && behind["state"] == "writing";
  });
  EXPECT_TRUE(grows) << behind.dump();
  EXPECT_LT(behind["age"].get<double>(), 2.0);
  writing = false;
}

// The id of a name as the test expects it: each byte but the unreserved ones as %XX.
std::string id_of(const std::string& name) {
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Every name a file can have is listed, shown so that it cannot be mistaken for another, and
// served by the id the list gives.
TEST_F(MonitorFiles, EveryNameIsListedAndServed) {
  struct Case {
    std::string name, shown;
  };
  const Case table[] = {
      {"run\xff\xfe_raw_d_1.bin", "run\\xff\\xfe_raw_d_1.bin"},  // not UTF-8
      {"dot\xc0\xae_raw_d_1.bin", "dot\\xc0\\xae_raw_d_1.bin"},  // overlong UTF-8
      {"cut\xe2\x82_raw_d_1.bin", "cut\\xe2\\x82_raw_d_1.bin"},  // a sequence cut short
      {"tab\there_raw_d_1.bin", "tab\\x09here_raw_d_1.bin"},
      {"del\x7f_raw_d_1.bin", "del\\x7f_raw_d_1.bin"},
      {"nl\nx_raw_d_1.bin", "nl\\x0ax_raw_d_1.bin"},
      {"c1\xc2\x85_raw_d_1.bin", "c1\\xc2\\x85_raw_d_1.bin"},  // a C1 control in UTF-8
      {"back\\slash_raw_d_1.bin", "back\\\\slash_raw_d_1.bin"},
      {"pct%1_raw_d_1.bin", "pct%1_raw_d_1.bin"},
      {"pct%41_raw_d_1.bin", "pct%41_raw_d_1.bin"},
      {"plus+ space_raw_d_1.bin", "plus+ space_raw_d_1.bin"},
      {"amp&name=x_raw_d_1.bin", "amp&name=x_raw_d_1.bin"},
      {"h\xc3\xa9t\xc3\xa9_raw_d_1.bin", "h\xc3\xa9t\xc3\xa9_raw_d_1.bin"},  // UTF-8 as it is
      {"<img src=x onerror=alert(1)>_raw_d_1.bin", "<img src=x onerror=alert(1)>_raw_d_1.bin"},
  };
  const std::string frame = dense_frame(*support::odd_even());
  for (const Case& k : table) {
    write(k.name, frame);
    age(at(k.name), &k == &table[0] ? 30 : 60);  // the first is the newest
  }
  Monitor monitor(path());
  auto c = monitor.client();
  const json files = get_json(*c, "/api/files");
  EXPECT_EQ(files["files"].size(), std::size(table));
  EXPECT_EQ(files["selected"], id_of(table[0].name));
  for (const Case& k : table) {
    SCOPED_TRACE(k.shown);
    const json* f = entry(files, k.shown);
    ASSERT_NE(f, nullptr) << files.dump();
    EXPECT_EQ((*f)["id"], id_of(k.name));
    const json s = get_json(*c, "/api/status?name=" + id_of(k.name));
    EXPECT_EQ(s["name"], k.shown);
    EXPECT_EQ(s["frames"], 1);
  }
  // Two names that differ in a byte are two files: the shown form of one is no id of the other.
  EXPECT_EQ(c->Get("/api/status?name=tab%5Cx09here_raw_d_1.bin")->status, 404);
}

}  // namespace
}  // namespace monitortest
