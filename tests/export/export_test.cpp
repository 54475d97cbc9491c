// frame_export: every kind read back with h5py and matched, by pixel, against its source read
// with numpy and against the reference decoding; the layout as h5ls and h5dump show it; ranges,
// damaged and cut files; full disks, stops, an existing OUT, an unwritable directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "formats/layout.hpp"
#include "stream/frame.hpp"
#include "support/decode.hpp"
#include "support/frames.hpp"
#include "support/launch.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

namespace {

namespace fs = std::filesystem;
using support::Result;
using support::Workdir;

constexpr int pixels = stream::frame_size;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
constexpr std::int16_t fill = std::numeric_limits<std::int16_t>::min();

// The Python that has h5py and numpy (Debian's, not a pyenv's that may come first on PATH), or
// empty.
const std::string& python() {
  static const std::string found = [] {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      const Result r =
          support::run_in(fs::temp_directory_path(), {"/usr/bin/env", candidate, "-c", "import h5py, numpy"});
      if (r.status == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return found;
}

#define NEEDS_H5PY()                                                             \
  if (python().empty())                                                          \
  GTEST_SKIP() << "no python3 with h5py and numpy (Debian's python3-h5py): not " \
                  "checked"

// Samples by pixel of frames given by slot, as raw little-endian int16; unstored pixels of
// sparse frames hold the fill value.
std::string by_pixel(const std::vector<const stream::Frame*>& frames, bool sparse) {
  std::string out;
  for (const stream::Frame* f : frames) {
    for (int p = 0; p < pixels; ++p) {
      const int s = (p + pixels - 4) % pixels;
      const std::int16_t v =
          sparse && s % 10 >= 2 ? fill : static_cast<std::int16_t>((*f)[static_cast<std::size_t>(s)]);
      out.push_back(static_cast<char>(v & 0xff));
      out.push_back(static_cast<char>((v >> 8) & 0xff));
    }
  }
  return out;
}

// One entry that the export must hold, as check_export.py reads it.
struct Expect {
  std::string entry, kind, source;
  long long items = 0, first = 0;
  std::string state = "whole";
  std::string expected = "-";  // a file of the expected signal by pixel
  std::string geometry = "-";  // the geometry file it is shown in
};

class Export : public support::InWorkdir {
 protected:
  Result run(const std::vector<std::string>& args, const support::Launch& launch = {}) const {
    return Workdir::run("frame_export", args, launch);
  }
  // Checks out with h5py against the sources; adds a failure with what differs.
  void check(const std::string& out, const std::vector<Expect>& entries) const {
    std::string table;
    for (const Expect& e : entries)
      table += e.entry + "\t" + e.kind + "\t" + e.source + "\t" + std::to_string(e.items) + "\t" +
               std::to_string(e.first) + "\t" + e.state + "\t" + e.expected + "\t" + e.geometry + "\n";
    write("table.txt", table);
    const Result r =
        command({"/usr/bin/env", python(), PIXDAQ_EXPORT_CHECK, out, "table.txt"}, {.seconds = 120});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // The attributes of group in out, one "NAME=VALUE" line each (lists as Python shows them).
  std::string attributes(const std::string& out, const std::string& group = "entry_0") const {
    const Result r = command({"/usr/bin/env", python(), "-c",
                              "import h5py, sys\n"
                              "for k, v in sorted(h5py.File(sys.argv[1])[sys.argv[2]].attrs.items()):\n"
                              "    print(f'{k}={v.tolist() if hasattr(v, \"tolist\") else v}')",
                              out, group});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The names in the directory that are no file of the test's own: temporaries left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path()))
      if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
    return names;
  }
};

// Frames that reach every corner of the 16-bit range that the recorders write: tolerant samples
// with tags, clamped differences up to 16383, negative plain differences.
std::unique_ptr<stream::Frame> ramp() {
  return support::frame_of([](int s) { return (s * 7919) % 16384 - 8192; });
}
std::unique_ptr<stream::Frame> clamped() {
  return support::frame_of([](int s) { return (s * 31) % 16384; });
}
std::unique_ptr<stream::Frame> edges() {
  return support::frame_of([](int s) { return s == 0 ? -16383 : s == pixels - 1 ? 16383 : -(s % 97); });
}
// A frame whose slot holds the trigger tag (01 in bits 13..12) on one word.
std::unique_ptr<stream::Frame> triggered(int slot) {
  return support::frame_of([slot](int s) { return s == slot ? 0x1000 | 77 : 800 + s % 50; });
}

TEST_F(Export, EveryKindMatchesItsSourceByPixel) {
  NEEDS_H5PY();
  const auto a = ramp(), b = clamped(), c = edges(), t = triggered(1000), u = triggered(996);
  const std::vector<const stream::Frame*> three{a.get(), b.get(), c.get()};
  const std::vector<const stream::Frame*> event0{a.get(), t.get(), b.get(), c.get(), u.get()};
  const std::vector<const stream::Frame*> event1{u.get(), u.get(), a.get(), b.get(), t.get()};
  std::vector<stream::Frame> copies;
  auto five = [](const std::vector<const stream::Frame*>& e) {
    std::vector<stream::Frame> out;
    for (const stream::Frame* f : e) out.push_back(*f);
    return out;
  };
  const std::vector<stream::Frame> e0 = five(event0), e1 = five(event1), abc = five(three);
  write("run_raw_3.txt", support::encode(abc, support::Encoding::text));
  write("run_cds_3.bin", support::encode(abc, support::Encoding::sparse));
  write("run_raw_d_3.bin", support::encode(abc, support::Encoding::dense));
  write("hotpixel1.dro", support::encode(abc, support::Encoding::dense));
  write("trig_raw_2.txt", support::text_event(e0) + support::text_event(e1));
  write("rms2.dro", support::map_of([](int p) {
          return p == 5   ? std::numeric_limits<float>::quiet_NaN()
                 : p == 6 ? std::numeric_limits<float>::infinity()
                          : static_cast<float>(p) * 0.25f - 100.0f;
        }));
  write("hot.dro", support::mask_bytes({{0, 4}, {3, 7}, {4242, 1}, {84479, 2}}));
  write("three.raw", by_pixel(three, false));
  write("three_sparse.raw", by_pixel(three, true));
  std::vector<const stream::Frame*> events = event0;
  events.insert(events.end(), event1.begin(), event1.end());
  write("events.raw", by_pixel(events, false));

  const Result r = run({"run_raw_3.txt", "run_cds_3.bin", "run_raw_d_3.bin", "hotpixel1.dro",
                        "trig_raw_2.txt", "rms2.dro", "hot.dro", "-o", "all.h5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(leftovers().empty());
  check("all.h5", {{"entry_0", "text", "run_raw_3.txt", 3, 0, "whole", "three.raw"},
                   {"entry_1", "sparse", "run_cds_3.bin", 3, 0, "whole", "three_sparse.raw"},
                   {"entry_2", "dense", "run_raw_d_3.bin", 3, 0, "whole", "three.raw"},
                   {"entry_3", "noise-scan", "hotpixel1.dro", 3, 0, "whole", "three.raw"},
                   {"entry_4", "burst-text", "trig_raw_2.txt", 2, 0, "whole", "events.raw"},
                   {"entry_5", "map", "rms2.dro", pixels},
                   {"entry_6", "mask", "hot.dro", 4}});

  // burst_fixed_sparse files carry raw sparse names; --kind tells them. Slot 1000 is stored.
  write("fix_raw_2.bin", support::sparse_event(e0) + support::sparse_event(e1));
  std::string sparse_events = by_pixel(events, true);
  write("events_sparse.raw", sparse_events);
  const Result s = run({"--kind", "burst-sparse", "fix_raw_2.bin", "-o", "fix.h5", "--compression", "none"});
  ASSERT_EQ(s.status, 0) << s.err;
  check("fix.h5", {{"entry_0", "burst-sparse", "fix_raw_2.bin", 2, 0, "whole", "events_sparse.raw"}});
}

// The images of every kind in the sensor's geometry: the stack (a view of the by-pixel frames, or
// stored where no few blocks describe the geometry), the mean frame, a map's and a mask's image;
// stack[frame, r, c] is the by-pixel value of the pixel at (r, c). The geometry.conf beside the
// inputs, or --geometry; a bad one fails the export before anything is made.
TEST_F(Export, ImagesInTheSensorsGeometry) {
  NEEDS_H5PY();
  const auto a = ramp(), b = clamped(), t = triggered(1000);
  const std::vector<stream::Frame> two{*a, *b}, event{*a, *t, *b, *a, *t};
  write("g_raw_2.txt", support::encode(two, support::Encoding::text));
  write("g_cds_2.bin", support::encode(two, support::Encoding::sparse));
  write("g_raw_d_2.bin", support::encode(two, support::Encoding::dense));
  write("fix_raw_2.bin", support::sparse_event(event) + support::sparse_event(event));
  write("rms0.dro", support::map_of([](int p) { return static_cast<float>(p % 977); }));
  write("hot.dro", support::mask_bytes({{0, 4}, {321, 7}, {84479, 2}}));
  for (const char* conf : {"", "order = columns\n", "flip_columns = 1\n", "order = columns\nflip_rows = 1\n",
                           "flip_rows = 1\nflip_columns = 1\n", "rows = 1\ncolumns = 84480\n",
                           "rows = 84480\ncolumns = 1\norder = columns\n"}) {
    SCOPED_TRACE(conf);
    std::error_code ec;
    fs::remove(path() / "geometry.conf", ec);
    if (*conf) write("geometry.conf", conf);
    const std::string geometry = *conf ? "geometry.conf" : "-";
    const Result r =
        run({"g_raw_2.txt", "g_cds_2.bin", "g_raw_d_2.bin", "rms0.dro", "hot.dro", "-o", "g.h5", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Result f =
        run({"--kind", "burst-sparse", "fix_raw_2.bin", "-o", "f.h5", "--force", "--compression", "none"});
    ASSERT_EQ(f.status, 0) << f.err;
    check("g.h5", {{"entry_0", "text", "g_raw_2.txt", 2, 0, "whole", "-", geometry},
                   {"entry_1", "sparse", "g_cds_2.bin", 2, 0, "whole", "-", geometry},
                   {"entry_2", "dense", "g_raw_d_2.bin", 2, 0, "whole", "-", geometry},
                   {"entry_3", "map", "rms0.dro", pixels, 0, "whole", "-", geometry},
                   {"entry_4", "mask", "hot.dro", 3, 0, "whole", "-", geometry}});
    check("f.h5", {{"entry_0", "burst-sparse", "fix_raw_2.bin", 2, 0, "whole", "-", geometry}});
  }
  // --geometry takes the place of the file beside the inputs.
  write("lab.conf", "order = columns\nflip_columns = 1\n");
  ASSERT_EQ(run({"g_raw_d_2.bin", "--geometry", "lab.conf", "-o", "l.h5"}).status, 0);
  check("l.h5", {{"entry_0", "dense", "g_raw_d_2.bin", 2, 0, "whole", "-", "lab.conf"}});
  // A geometry file in error: its file, line and reason, status 1, nothing made.
  write("geometry.conf", "rows = 264\norder = sideways\n");
  const Result bad = run({"g_raw_d_2.bin", "-o", "bad.h5"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(
      has(bad.err, "frame_export: geometry.conf:2: key 'order': 'sideways' is neither rows nor columns"))
      << bad.err;
  const Result missing = run({"g_raw_d_2.bin", "--geometry", "none.conf", "-o", "bad.h5"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.err, "none.conf: cannot read: No such file or directory")) << missing.err;
  EXPECT_FALSE(exists("bad.h5"));
  EXPECT_TRUE(leftovers().empty());
}

// What the recorders wrote on the emulated card, against the reference decoding of the same dump.
TEST_F(Export, RecordedFilesMatchTheReferenceDecoding) {
  NEEDS_H5PY();
  struct Recording {
    std::string program, settings, count, file;
    support::Flavour flavour;
  };
  const std::string card = "dead_from = 2\ntrigger_pixel = 1004\ntag_rate = 0.001\n";
  const std::vector<Recording> recordings = {
      {"grab_plain_tagged_text", card + "bursts = 5 5", "3", "r_raw_3.txt", support::Flavour::tolerant},
      {"grab_delta_strict_sparse", "dead_from = 2\nbursts = 6 5", "3", "r_cds_3.bin",
       support::Flavour::strict},
      {"grab_plain_tagged_dense", card + "bursts = 4 4", "6", "r_raw_d_6.bin", support::Flavour::tolerant},
      {"burst_window_text", card + "bursts = 5:2 6:3 5:2", "2", "r_raw_2.txt", support::Flavour::trigger},
      {"burst_fixed_sparse", card + "bursts = 5:1,2 5 5", "2", "r_raw_2.bin", support::Flavour::trigger},
  };
  std::vector<Expect> entries;
  std::vector<std::string> args;
  int index = 0;
  for (const Recording& rec : recordings) {
    SCOPED_TRACE(rec.program);
    const Workdir dir(rec.settings);
    const Result r = dir.run(rec.program, {"r", rec.count});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;  // 1: the card died after the first dump
    const std::string name = std::to_string(index) + "_" + rec.file;
    write(name, dir.read(rec.file));
    write("dump", support::first_dump(rec.settings));
    const support::Decoded dump = support::decode_dump(at("dump"), rec.flavour);
    // The frames the program wrote, as the reference decoding gives them.
    std::vector<std::unique_ptr<stream::Frame>> made;
    std::vector<const stream::Frame*> want;
    const int count = std::stoi(rec.count);
    if (rec.program.starts_with("grab_delta")) {
      const auto burst = dump.burst(0);
      for (int k = 0; k < count; ++k)
        made.push_back(support::frame_of([&](int s) {
          return burst[static_cast<std::size_t>(k)][static_cast<std::size_t>(s)] -
                 burst[static_cast<std::size_t>(k) + 1][static_cast<std::size_t>(s)];
        }));
    } else if (rec.program == "burst_window_text") {
      for (std::size_t b = 0; b < 2; ++b) {
        // 5:2 gives the trigger index 1 and 6:3 gives 2: both windows are frames 0 to 4.
        for (std::size_t f = 0; f < 5; ++f) want.push_back(&dump.burst(b)[f]);
      }
    } else if (rec.program == "burst_fixed_sparse") {
      for (std::size_t b = 0; b < 2; ++b)
        for (std::size_t f = 0; f < 5; ++f) want.push_back(&dump.burst(b)[f]);
    } else {
      for (int k = 0; k < count; ++k) want.push_back(&dump.frames[static_cast<std::size_t>(k)]);
    }
    for (const auto& f : made) want.push_back(f.get());
    const bool sparse = rec.file.ends_with(".bin") && !has(rec.file, "_d_");
    write(name + ".raw", by_pixel(want, sparse));
    const bool burst = rec.program.starts_with("burst");
    const std::string kind = burst                        ? (sparse ? "burst-sparse" : "burst-text")
                             : rec.file.ends_with(".txt") ? "text"
                             : sparse                     ? "sparse"
                                                          : "dense";
    entries.push_back(
        {"entry_" + std::to_string(index), kind, name, burst ? 2 : count, 0, "whole", name + ".raw"});
    if (kind == "burst-sparse") {
      // --kind applies to every file: this one goes into a file of its own.
      const Result s = run({"--kind", "burst-sparse", name, "-o", "fixed.h5"});
      ASSERT_EQ(s.status, 0) << s.err;
      Expect e = entries.back();
      e.entry = "entry_0";
      check("fixed.h5", {e});
      entries.pop_back();
      continue;
    }
    args.push_back(name);
    ++index;
  }
  // A noise scan: its files against numpy's reading of the documented layout.
  {
    const Workdir dir("bursts = 3 3");
    const Result r = dir.run("noise_scan", {"2"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int c = 0; c < 3; ++c) {
      const std::string name = "hotpixel" + std::to_string(c) + ".dro";
      write(name, dir.read(name));
      args.push_back(name);
      entries.push_back({"entry_" + std::to_string(index++), "noise-scan", name, 2});
    }
  }
  args.insert(args.end(), {"-o", "recorded.h5"});
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  check("recorded.h5", entries);
}

// --frames A:B takes frames A to B - 1 (events in burst files), clipped to what the file holds.
TEST_F(Export, FrameRanges) {
  NEEDS_H5PY();
  std::vector<stream::Frame> six;
  for (int k = 0; k < 6; ++k)
    six.push_back(*support::frame_of([k](int s) { return (s + 1000 * k) % 8000 - 4000; }));
  write("x_raw_d_6.bin", support::encode(six, support::Encoding::dense));
  write("x_raw_6.txt", support::encode(six, support::Encoding::text));
  write("b_raw_1.txt",
        support::text_event(std::span(six).first(5)) + support::text_event(std::span(six).last(5)));
  struct Case {
    std::string range;
    long long first, items, events_first, events;
  };
  for (const Case& c : std::vector<Case>{{"1:3", 1, 2, 1, 1},
                                         {"2:", 2, 4, 2, 0},
                                         {":1", 0, 1, 0, 1},
                                         {"4:4", 4, 0, 2, 0},
                                         {"5:9", 5, 1, 2, 0},
                                         {"0:", 0, 6, 0, 2},
                                         {"9:", 6, 0, 2, 0}}) {
    SCOPED_TRACE(c.range);
    fs::remove(at("r.h5"));
    const Result r = run({"x_raw_d_6.bin", "x_raw_6.txt", "b_raw_1.txt", "--frames=" + c.range, "-o", "r.h5",
                          "--threads", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    check("r.h5", {{"entry_0", "dense", "x_raw_d_6.bin", c.items, c.first},
                   {"entry_1", "text", "x_raw_6.txt", c.items, c.first},
                   {"entry_2", "burst-text", "b_raw_1.txt", c.events, c.events_first}});
  }
}

// frame_info's account of a file: its "broken at ..." words, or empty for a whole file.
std::string frame_info_damage(const Workdir& dir, const std::string& name, const std::string& kind) {
  const Result r = dir.run("frame_info", {"--kind", kind, name});
  const std::size_t at = r.out.find("broken at ");
  return at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at);
}

// A damaged file is exported up to its last whole frame (event), and says where it breaks in
// frame_info's words; an empty file is a whole file of no frames.
TEST_F(Export, DamagedCutAndEmptyFiles) {
  NEEDS_H5PY();
  const auto a = ramp(), b = clamped();
  const std::string ta = support::text_frame(*a), tb = support::text_frame(*b);
  const std::string da = support::dense_frame(*a), sa = support::sparse_frame(*a);
  std::string bad_line = tb;
  bad_line.replace(7 + 11 * 20, 10, "0xZZZZZZZZ");
  std::string wide = tb;  // a 32-bit sample that no 16-bit dataset holds
  wide.replace(7 + 11 * 30, 10, "0x00012345");
  struct Case {
    std::string name, kind, content;
    long long items;
    std::string state;
    bool frame_info_agrees = true;
  };
  const std::vector<Case> cases = {
      {"cut_raw_2.txt", "text", ta + tb.substr(0, 5000), 1, "damaged"},
      {"bad_raw_2.txt", "text", ta + bad_line, 1, "damaged"},
      {"wide_raw_2.txt", "text", ta + wide + ta, 1, "damaged", false},
      {"tail_raw_d_3.bin", "dense", da + da + da + std::string(100, '\1'), 3, "damaged"},
      {"cut_raw_3.bin", "sparse", sa + sa.substr(0, 33791), 1, "damaged"},
      {"ev_raw_3.bin", "burst-sparse", support::repeat(sa, 12), 2, "damaged"},
      {"ev_raw_3.txt", "burst-text", "cccccccccc\n" + support::repeat(ta, 5) + "cccccccccc\n" + ta + ta, 1,
       "damaged"},
      {"rms0.dro", "map", std::string(1000, '\0'), 250, "damaged"},
      {"hot.dro", "mask", "0x00000104\n0x00000207\n0x00000105\n0x00000301\n", 2, "damaged"},
      {"empty_raw_d_0.bin", "dense", "", 0, "whole"},
      {"empty_raw_0.txt", "text", "", 0, "whole"},
      {"empty_raw_0.bin", "burst-sparse", "", 0, "whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.content);
    fs::remove(at("d.h5"));
    const Result r = run({"--kind", c.kind, c.name, "-o", "d.h5"});
    ASSERT_EQ(r.status, 0) << r.err;
    check("d.h5", {{"entry_0", c.kind, c.name, c.items, 0, c.state}});
    // The damage in the file and on standard error, in frame_info's words.
    const Result attr = command(
        {"/usr/bin/env", python(), "-c",
         "import h5py,sys; print(h5py.File(sys.argv[1])['entry_0'].attrs.get('damage', ''))", "d.h5"});
    const std::string damage = attr.out.substr(0, attr.out.size() - 1);
    if (c.state == "whole") {
      EXPECT_EQ(damage, "");
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_TRUE(damage.starts_with("broken at ")) << damage;
    if (c.frame_info_agrees) {
      EXPECT_EQ(damage, frame_info_damage(*this, c.name, c.kind));
    }
    EXPECT_TRUE(has(r.err, damage)) << r.err;
  }
}

// h5ls and h5dump (hdf5-tools) show the layout and the NeXus classes, signals and axes.
TEST_F(Export, LayoutAsHdf5ToolsShowIt) {
  const auto a = ramp();
  const std::vector<stream::Frame> two{*a, *a};
  write("l_raw_d_2.bin", support::encode(two, support::Encoding::dense));
  write("l_raw_2.bin", support::encode(two, support::Encoding::sparse));
  write("rms1.dro", support::map_of([](int p) { return static_cast<float>(p); }));
  write("hot.dro", support::mask_bytes({{12, 4}}));
  ASSERT_EQ(run({"l_raw_d_2.bin", "l_raw_2.bin", "rms1.dro", "hot.dro", "-o", "l.h5"}).status, 0);
  const Result ls = command({"/usr/bin/env", "h5ls", "-r", "l.h5"});
  if (ls.status == 127) GTEST_SKIP() << "no h5ls (Debian's hdf5-tools): not checked";
  ASSERT_EQ(ls.status, 0) << ls.err;
  for (const char* line :
       {"/entry_0/data/frames     Dataset {2/Inf, 84480}", "/entry_0/data/pixel      Dataset {84480}",
        "/entry_1/data/stored     Dataset {84480}", "/entry_2/data/noise      Dataset {84480}",
        "/entry_3/data/channel_2  Dataset {84480}", "/entry_3/data/flags      Dataset {84480}",
        "/entry_3/noisy_pixels    Dataset {1}"})
    EXPECT_TRUE(has(ls.out, line)) << line << "\n" << ls.out;
  const Result dump = command({"/usr/bin/env", "h5dump", "-A", "l.h5"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  for (const char* text :
       {"\"NXroot\"", "\"NXentry\"", "\"NXdata\"", "ATTRIBUTE \"signal\"", "\"frames\"", "\"noise\"",
        "\"flags\"", "ATTRIBUTE \"axes\"", "\"pixel\"", "ATTRIBUTE \"slot_order\"",
        "ATTRIBUTE \"fill_value\"", "(0): -32768", "\"l_raw_d_2.bin\"", "ATTRIBUTE \"source_modified\"",
        "(0): \"whole\"", "(0): \"0.1.0\""})
    EXPECT_TRUE(has(dump.out, text)) << text;
  EXPECT_EQ(support::occurrences(dump.out, "\"NXentry\""), 4u);
  // The frames are compressed one frame a chunk; --compression none stores them plainly.
  const Result props = command({"/usr/bin/env", "h5dump", "-p", "-H", "-d", "/entry_0/data/frames", "l.h5"});
  EXPECT_TRUE(has(props.out, "CHUNKED ( 1, 84480 )")) << props.out;
  EXPECT_TRUE(has(props.out, "SHUFFLE")) << props.out;
  EXPECT_TRUE(has(props.out, "DEFLATE { LEVEL 1 }")) << props.out;
  ASSERT_EQ(run({"l_raw_d_2.bin", "-o", "n.h5", "--compression", "none"}).status, 0);
  const Result plain = command({"/usr/bin/env", "h5dump", "-p", "-H", "-d", "/entry_0/data/frames", "n.h5"});
  EXPECT_FALSE(has(plain.out, "DEFLATE")) << plain.out;
  ASSERT_EQ(run({"l_raw_d_2.bin", "-o", "9.h5", "--level", "9"}).status, 0);
  EXPECT_TRUE(has(command({"/usr/bin/env", "h5dump", "-p", "-H", "-d", "/entry_0/data/frames", "9.h5"}).out,
                  "LEVEL 9"));
}

TEST_F(Export, UsageErrorsCreateNothing) {
  write("u_raw_d_1.bin", support::dense_frame(*ramp()));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"-o", "u.h5"}, "no FILE given"},
           {{"u_raw_d_1.bin"}, "no OUT given"},
           {{"u_raw_d_1.bin", "-o"}, "-o needs a value"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--frames", "3"}, "--frames takes A:B"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--frames", "3:1"}, "--frames takes A:B"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--frames", "-1:2"}, "--frames takes A:B"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--frames", "1:x"}, "--frames takes A:B"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--compression", "lzf"}, "--compression takes gzip or none"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--level", "10"}, "--level takes 0 to 9"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--level", "1", "--compression", "none"}, "--level goes with"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--threads", "0"}, "--threads takes 1 to 64"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--kind", "bogus"}, "unknown kind: bogus"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--bogus"}, "unknown option: --bogus"},
           {{"notes.txt", "-o", "u.h5"}, "notes.txt: the name tells no kind; give it with --kind"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--units", "kelvin"}, "--units takes adc or electrons: kelvin"},
           {{"u_raw_d_1.bin", "-o", "u.h5", "--units", "electrons"},
            "--units electrons needs --calibration CAL"},
       }) {
    SCOPED_TRACE(c.message);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_TRUE(has(r.err, "Try 'frame_export --help'.")) << r.err;
    EXPECT_FALSE(exists("u.h5"));
    EXPECT_TRUE(leftovers().empty());
  }
}

// A calibration's gain in every entry's detector; with --units electrons the images of CDS
// files and noise maps in electrons (tagged values none), the samples of data/ untouched, raw
// frames left in ADC counts with a word why; calibrations that cannot be used refused.
TEST_F(Export, ImagesInElectronsFromACalibration) {
  NEEDS_H5PY();
  const auto small = support::frame_of([](int s) { return s % 200 - 100; }), tagged = clamped();
  const std::vector<stream::Frame> two{*small, *tagged};
  write("e_cds_2.bin", support::encode(two, support::Encoding::sparse));
  write("e_raw_d_2.bin", support::encode(two, support::Encoding::dense));
  write("rms0.dro", support::map_of([](int p) { return static_cast<float>(p % 977) / 100; }));
  write("hot.dro", support::mask_bytes({{321, 7}}));
  write("geometry.conf", "order = columns\nflip_rows = 1\n");
  write("cal.json",
        R"({"clusters_of": "fe55_cds_d_2000.bin", "gain_from": "window", "gain": {"adc_per_electron": 0.125,)"
        R"( "adc_per_electron_error": 7e-05, "electrons_per_adc": 7.5, "electrons_per_adc_error": 0.0045}})");
  const std::vector<std::string> inputs{"e_cds_2.bin", "e_raw_d_2.bin", "rms0.dro", "hot.dro"};
  std::vector<std::string> args = inputs;
  for (const char* a : {"-o", "e.h5", "--calibration", "cal.json", "--units", "electrons"}) args.push_back(a);
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      has(r.err, "frame_export: e_raw_d_2.bin: its values are no CDS values: its images stay in ADC counts"))
      << r.err;
  args = inputs;
  for (const char* a : {"-o", "a.h5", "--calibration", "cal.json"}) args.push_back(a);
  ASSERT_EQ(run(args).status, 0);
  // The by-pixel samples are the files' as ever; the images of the sparse CDS file and the map
  // in electrons, each place the pixel's value x 7.5, NaN for a tagged value (beyond 4095) and
  // where the file stores nothing; its mean NaN where any frame's value was tagged.
  const Result py = command({"/usr/bin/env", python(), "-c", R"(
import h5py, numpy as np
e, a = h5py.File("e.h5"), h5py.File("a.h5")
out = []
def same(x, y): return np.array_equal(x, y, equal_nan=True)
for name in ("entry_0", "entry_1", "entry_2"):
    d = e[name + "/instrument/detector"]
    out.append("%s gain %r %r %r %r %s" % (name, d["electrons_per_adc"][()], d["electrons_per_adc_errors"][()],
               d["gain"][()], d["gain_errors"][()], d["calibration"][()].decode()))
    out.append("units " + ", ".join(d[k].attrs["units"] for k in ("electrons_per_adc", "gain")))
out.append("mask has a gain: %s" % ("electrons_per_adc" in e["entry_3/instrument/detector"]))
c = e["entry_0"]
pix = c["instrument/detector/geometry/pixel"][:]
frames = c["data/frames"][...]
out.append("samples as stored: %s" % same(frames, a["entry_0/data/frames"][...]))
values = frames[:, pix].astype(np.float64)
stored = c["data/stored"][:][pix]
ok = (np.abs(values) <= 4095) & stored
want = np.where(ok, values * 7.5, np.nan)
stack = c["image/frames"]
out.append("stack %s %s %s" % (stack.dtype, stack.attrs["units"], same(stack[...], want.astype(np.float32))))
tagged_pixels = int((~ok.all(axis=0) & stored).sum())
mean = np.where(ok.all(axis=0), values.mean(axis=0) * 7.5, np.nan)
out.append("mean %s %s %s" % (c["mean/mean"].attrs["units"],
           np.allclose(c["mean/mean"][:], mean, equal_nan=True, rtol=1e-6), tagged_pixels > 1000))
out.append("adc stack %s, %s" % (a["entry_0/image/frames"].attrs["units"], a["entry_0/mean/mean"].attrs["units"]))
out.append("raw %s, %s" % (e["entry_1/image/frames"].attrs["units"], e["entry_1/mean/mean"].attrs["units"]))
m = e["entry_2"]
noise = m["data/noise"][:]
out.append("map %s, %s %s" % (m["data/noise"].attrs["units"], m["image/noise"].attrs["units"],
           np.allclose(m["image/noise"][...], noise[pix] * 7.5, rtol=1e-6)))
print("\n".join(out))
)"});
  ASSERT_EQ(py.status, 0) << py.err;
  const std::string gain =
      " gain 7.5 0.0045 0.125 7e-05 cal.json: the window spectrum of fe55_cds_d_2000.bin\n"
      "units electrons per ADC count, ADC counts per electron\n";
  EXPECT_EQ(py.out, "entry_0" + gain + "entry_1" + gain + "entry_2" + gain +
                        "mask has a gain: False\n"
                        "samples as stored: True\n"
                        "stack float32 electrons True\n"
                        "mean electrons True True\n"
                        "adc stack ADC counts, ADC counts\n"
                        "raw ADC counts, ADC counts\n"
                        "map ADC counts, electrons True\n");

  // Calibrations that cannot be used: told with the file and why, status 1, nothing made.
  write("none.json",
        R"({"gain_from": "window", "gain": null, "why": "the fit of window: no peak of that shape there"})");
  write("negative.json", R"({"gain": {"adc_per_electron": -0.125, "adc_per_electron_error": 0,)"
                         R"( "electrons_per_adc": -8, "electrons_per_adc_error": 0}})");
  write("short.json", R"({"gain": {"electrons_per_adc": 8}})");
  write("text.json", "gain = 8\n");
  fs::create_directory(path() / "dir.json");
  struct Refused {
    const char* file;
    const char* message;
  } refused[] = {
      {"missing.json", "frame_export: cannot read the calibration missing.json: No such file or directory"},
      {"dir.json", "frame_export: cannot read the calibration dir.json: not a regular file"},
      {"text.json", "frame_export: text.json: not a calibration that frame_calibrate wrote"},
      {"none.json", "frame_export: none.json: holds no gain: the fit of window: no peak of that shape there"},
      {"negative.json",
       "frame_export: negative.json: its gain's \"electrons_per_adc\" is -8, not a positive number"},
      {"short.json", "frame_export: short.json: its gain has no number \"electrons_per_adc_error\""},
  };
  for (const Refused& c : refused) {
    const Result bad = run({"e_cds_2.bin", "-o", "bad.h5", "--calibration", c.file, "--units", "electrons"});
    EXPECT_EQ(bad.status, 1) << c.file;
    EXPECT_TRUE(has(bad.err, c.message)) << bad.err;
    EXPECT_FALSE(exists("bad.h5"));
  }
  EXPECT_TRUE(leftovers().empty());
}

// Inputs that cannot be read fail the whole export: no OUT, no temporary.
TEST_F(Export, UnreadableInputLeavesNoOut) {
  write("ok_raw_d_1.bin", support::dense_frame(*ramp()));
  fs::create_directory(at("dir_raw_d_1.bin"));
  ASSERT_EQ(::mkfifo(at("fifo_raw_d_1.bin").c_str(), 0600), 0);
  struct Case {
    std::string name, message;
  };
  for (const Case& c :
       std::vector<Case>{{"missing_raw_d_1.bin", "missing_raw_d_1.bin: No such file or directory"},
                         {"dir_raw_d_1.bin", "dir_raw_d_1.bin: Is a directory"},
                         {"fifo_raw_d_1.bin", "fifo_raw_d_1.bin: a FIFO, not a regular file"}}) {
    SCOPED_TRACE(c.name);
    const Result r = run({"ok_raw_d_1.bin", c.name, "-o", "o.h5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_TRUE(has(r.err, "o.h5 not written")) << r.err;
    EXPECT_FALSE(exists("o.h5"));
    EXPECT_TRUE(leftovers().empty());
  }
}

// A file size limit (as a full disk) fails the export at any point: status 1, no OUT.
TEST_F(Export, FullDiskLeavesNoOut) {
  std::vector<stream::Frame> frames;
  for (int k = 0; k < 20; ++k)
    frames.push_back(*support::frame_of([k](int s) { return (s * (k + 3)) % 8192; }));
  write("f_raw_d_20.bin", support::encode(frames, support::Encoding::dense));
  // (Standard error is a file too: the limit leaves room for the message.)
  for (const rlim_t limit : {rlim_t{300}, rlim_t{4096}, rlim_t{200000}, rlim_t{2000000}}) {
    SCOPED_TRACE(limit);
    const Result r = run({"f_raw_d_20.bin", "-o", "f.h5", "--compression", "none"}, {.setup = [limit] {
                           const rlimit l{limit, limit};
                           ::setrlimit(RLIMIT_FSIZE, &l);
                         }});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("frame_export: cannot write f.h5: File too large")) << r.err;
    EXPECT_FALSE(exists("f.h5"));
    EXPECT_TRUE(leftovers().empty());
  }
}

// A disk that fills up (a small tmpfs, as root): short writes, then ENOSPC, and nothing left.
TEST_F(Export, SmallDiskLeavesNothingOnIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::vector<stream::Frame> frames;
  for (int k = 0; k < 20; ++k)
    frames.push_back(*support::frame_of([k](int s) { return (s * (k + 5)) % 8192; }));
  write("f_raw_d_20.bin", support::encode(frames, support::Encoding::dense));
  fs::create_directory(at("small"));
  for (const char* size : {"4096", "65536", "1048576"}) {
    SCOPED_TRACE(size);
    if (::mount("tmpfs", at("small").c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const Result r = run({"f_raw_d_20.bin", "-o", "small/f.h5", "--compression", "none"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("frame_export: cannot write small/f.h5: No space left on device")) << r.err;
    EXPECT_TRUE(fs::is_empty(at("small")));
    ::umount2(at("small").c_str(), MNT_DETACH);
  }
}

// A stop at any moment: the export ends with 128 + N and leaves no OUT, or it had finished and
// OUT is whole.
TEST_F(Export, StopAtRandomMomentsLeavesNoOut) {
  std::vector<stream::Frame> frames;
  for (int k = 0; k < 40; ++k)
    frames.push_back(*support::frame_of([k](int s) { return (s * 13 + k * 7) % 16000 - 8000; }));
  write("s_raw_d_40.bin", support::encode(frames, support::Encoding::dense));
  std::mt19937 random(25);
  int stopped = 0;
  for (int i = 0; i < 12; ++i) {
    const int sig = std::vector<int>{SIGINT, SIGTERM, SIGHUP}[static_cast<std::size_t>(i % 3)];
    const int delay_ms = static_cast<int>(random() % 120);
    SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay_ms) + " ms");
    fs::remove(at("s.h5"));
    support::Child child(path(), {support::program_path("frame_export"), "s_raw_d_40.bin", "s_raw_d_40.bin",
                                  "-o", "s.h5", "--level", "9"});
    ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
    const int status = child.stop(sig);
    if (status == 0) {
      EXPECT_TRUE(exists("s.h5"));
    } else {
      ++stopped;
      EXPECT_EQ(status, 128 + sig) << child.err();
      EXPECT_FALSE(exists("s.h5"));
      // (A signal before the handlers are in place ends it at once, before anything is made.)
      EXPECT_TRUE(child.err().empty() || has(child.err(), "stopped by SIG")) << child.err();
    }
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_GT(stopped, 0);
}

// An export killed outright (SIGKILL, a power cut) leaves its temporary; the next export to
// the same OUT removes it, as no live export holds its lock.
TEST_F(Export, KilledExportsTemporaryGoesWithTheNext) {
  std::vector<stream::Frame> frames;
  for (int k = 0; k < 40; ++k)
    frames.push_back(*support::frame_of([k](int s) { return (s * 11 + k) % 16000 - 8000; }));
  write("k_raw_d_40.bin", support::encode(frames, support::Encoding::dense));
  support::Child child(path(), {support::program_path("frame_export"), "k_raw_d_40.bin", "k_raw_d_40.bin",
                                "k_raw_d_40.bin", "-o", "k.h5", "--level", "9", "--threads", "1"});
  ASSERT_TRUE(child.until([&] { return !leftovers().empty(); }));
  child.signal(SIGKILL);
  child.finish();
  ASSERT_EQ(leftovers().size(), 1u);
  EXPECT_FALSE(exists("k.h5"));
  const Result r = run({"k_raw_d_40.bin", "-o", "k.h5", "--compression", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(exists("k.h5"));
}

TEST_F(Export, ExistingOutNeedsForce) {
  write("e_raw_d_1.bin", support::dense_frame(*ramp()));
  write("e.h5", "precious");
  const Result r = run({"e_raw_d_1.bin", "-o", "e.h5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "frame_export: e.h5 exists; give --force to replace it\n");
  EXPECT_EQ(read("e.h5"), "precious");
  fs::create_symlink("e.h5", at("link.h5"));
  const Result f = run({"e_raw_d_1.bin", "-o", "link.h5", "--force"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(fs::is_symlink(at("link.h5")));  // the link stays, the file it leads to is replaced
  EXPECT_TRUE(read("e.h5").starts_with("\x89HDF\r\n\x1a\n"));
  // Never over an input, whatever the name that leads there.
  const Result in = run({"--kind", "dense", "e_raw_d_1.bin", "./link.h5", "-o", "e.h5", "--force"});
  EXPECT_EQ(in.status, 2);
  EXPECT_TRUE(has(in.err, "frame_export: e.h5 is the input ./link.h5: it is not replaced\n")) << in.err;
  fs::create_directory(at("d.h5"));
  const Result d = run({"e_raw_d_1.bin", "-o", "d.h5", "--force"});
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.err, "frame_export: cannot create d.h5: Is a directory\n");
  EXPECT_TRUE(leftovers().empty());
}

// OUT may be a stream: a pipe (/dev/stdout), standard output sent to a file, /dev/null, a FIFO
// that is read. The export goes there once complete, from a temporary file in TMPDIR that no
// name leads to. A FIFO that nothing reads, a terminal, a reader that goes away and a TMPDIR
// that is not there are refused with their reason.
TEST_F(Export, OutputToAStream) {
  NEEDS_H5PY();
  std::vector<stream::Frame> frames;
  for (int k = 0; k < 20; ++k)
    frames.push_back(*support::frame_of([k](int s) { return (s * 7 + k * 101) % 16000 - 8000; }));
  write("p_raw_d_20.bin", support::encode(frames, support::Encoding::dense));
  fs::create_directory(at("tmp"));
  const support::Launch in_tmp{.env = {"TMPDIR=" + at("tmp").string()}};
  const std::vector<Expect> entry{{"entry_0", "dense", "p_raw_d_20.bin", 20}};
  struct Case {
    std::string line, out;
  };
  for (const Case& c : std::vector<Case>{
           {R"({ "$0" p_raw_d_20.bin -o /dev/stdout; echo $? > status; } | cat > piped.h5)", "piped.h5"},
           {R"("$0" p_raw_d_20.bin -o /dev/stdout > redirected.h5; echo $? > status)", "redirected.h5"},
           {R"(mkfifo fifo && { cat fifo > fifo.h5 & "$0" p_raw_d_20.bin -o fifo; echo $? > status; wait; })",
            "fifo.h5"},
           {R"("$0" p_raw_d_20.bin -o /dev/null; echo $? > status)", ""}}) {
    SCOPED_TRACE(c.line);
    const Result r = shell("frame_export", c.line, in_tmp);
    EXPECT_EQ(read("status"), "0\n") << r.err;
    EXPECT_EQ(r.err, "");
    if (!c.out.empty()) check(c.out, entry);
    EXPECT_TRUE(fs::is_empty(at("tmp")));
    EXPECT_TRUE(leftovers().empty());
  }
  struct Refusal {
    std::string line, message;
    support::Launch launch;
  };
  for (
      const Refusal& c : std::vector<Refusal>{
          {R"({ "$0" p_raw_d_20.bin -o /dev/stdout --compression none; echo $? > status; } | head -c 10 > /dev/null)",
           "frame_export: cannot write /dev/stdout: Broken pipe\n", in_tmp},
          {R"(mkfifo lonely && "$0" p_raw_d_20.bin -o lonely; echo $? > status)",
           "frame_export: cannot write lonely: a FIFO that nothing reads\n", in_tmp},
          {R"("$0" p_raw_d_20.bin -o /dev/full; echo $? > status)",
           "frame_export: cannot write /dev/full: No space left on device\n", in_tmp},
          {R"("$0" p_raw_d_20.bin -o /dev/null; echo $? > status)",
           "frame_export: cannot write /dev/null: cannot make its temporary file in /no/such/dir: No such "
           "file or "
           "directory\n",
           {.env = {"TMPDIR=/no/such/dir"}}}}) {
    SCOPED_TRACE(c.line);
    const Result r = shell("frame_export", c.line, c.launch);
    EXPECT_EQ(read("status"), "1\n") << r.err;
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(fs::is_empty(at("tmp")));
    EXPECT_TRUE(leftovers().empty());
  }
  // A terminal gets no HDF5 file.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const Result t = run({"p_raw_d_20.bin", "-o", "/dev/stdout"}, {.setup = [&terminal] {
                         const int fd = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
                         if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(99);
                       }});
  ::close(master);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err,
            "frame_export: /dev/stdout is a terminal: an HDF5 file is not written to one; redirect it or "
            "name a file\n");
}

TEST_F(Export, UnwritableDirectory) {
  write("w_raw_d_1.bin", support::dense_frame(*ramp()));
  const Result missing = run({"w_raw_d_1.bin", "-o", "no/such/dir/w.h5"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "frame_export: cannot create no/such/dir/w.h5: No such file or directory\n");
  fs::create_directory(at("ro"));
  fs::permissions(at("ro"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
  fs::permissions(path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(at("w_raw_d_1.bin"), fs::perms::others_read, fs::perm_options::add);
  // Root writes anywhere: the program runs as nobody where the test runs as root, from a copy
  // that nobody may run.
  const bool root = ::geteuid() == 0;
  std::optional<support::SharedPrograms> shared;
  if (root) shared.emplace(std::vector<std::string>{"frame_export"});
  const Result r = command({shared ? shared->path("frame_export") : support::program_path("frame_export"),
                            "w_raw_d_1.bin", "-o", "ro/w.h5"},
                           {.setup = [root] {
                             if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
                           }});
  if (r.status == 126 || r.status == 127 || r.status == 99)
    GTEST_SKIP() << "the program cannot run as another user here: " << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "frame_export: cannot create ro/w.h5: Permission denied\n");
  EXPECT_TRUE(fs::is_empty(at("ro")));
}

// The run catalogue's record of the run that wrote a file goes into its entry; without a usable
// catalogue, or when the catalogue's file of that name is another one, the export goes on without.
TEST_F(Export, RunRecordFromTheCatalogue) {
  NEEDS_H5PY();
  const auto a = ramp();
  const std::vector<stream::Frame> two{*a, *a};
  write("c_cds_d_2.bin", support::encode(two, support::Encoding::dense));
  // The catalogue of one run that wrote it, at db.
  auto record = [&](const fs::path& db) {
    catalogue::Catalogue c = catalogue::Catalogue::open_for_writing(db, 1000);
    catalogue::Start s;
    s.program = "grab_delta_tagged_dense";
    s.args = {"c", "2"};
    s.cwd = fs::canonical(path()).string();
    s.host = "bench-pc";
    s.user = "physicist";
    s.version = "0.1.0";
    s.note = "first light";
    s.started = "2026-12-19T00:10:00.000001Z";
    s.files = {"c_cds_d_2.bin"};
    s.configs = {{"frame.dro", "xxh3-128:00112233445566778899aabbccddeeff", "frame block"}};
    const long long id = c.begin(s);
    catalogue::End e;
    e.ended = "2026-12-19T00:10:05.000002Z";
    e.exit_status = 0;
    e.dumps = 1;
    catalogue::FileRecord f;
    f.name = "c_cds_d_2.bin";
    f.size = 2 * 168960;
    f.kind = "dense";
    f.items = 2;
    f.unit = "frames";
    f.whole = true;
    f.hash = catalogue::hash_of(read("c_cds_d_2.bin"));
    e.files = {f};
    c.end(id, s, e);
  };
  record(at("runs.sqlite"));
  const Result r = run({"c_cds_d_2.bin", "-o", "c.h5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string attrs = attributes("c.h5");
  for (const char* line :
       {"run_id=1\n", "run_program=grab_delta_tagged_dense\n", "run_arguments=['c', '2']\n",
        "run_started=2026-12-19T00:10:00.000001Z\n", "run_ended=2026-12-19T00:10:05.000002Z\n",
        "run_status=exit status 0\n", "run_exit_status=0\n", "run_state=ended\n",
        "run_configuration_files=['frame.dro']\n",
        "run_configuration_hashes=['xxh3-128:00112233445566778899aabbccddeeff']\n", "run_note=first light\n",
        // The program tells what the name does not: clamped CDS of tolerant frames.
        "tag_treatment=tolerant", "samples=clamped CDS"})
    EXPECT_TRUE(has(attrs, line)) << line << "\n" << attrs;
  EXPECT_TRUE(has(attrs, "run_file_hash=" + catalogue::hash_of(read("c_cds_d_2.bin")) + "\n")) << attrs;

  // The catalogue named with --db, from elsewhere.
  fs::create_directory(at("elsewhere"));
  record(at("elsewhere/runs.sqlite"));
  for (const char* file : {"runs.sqlite", "runs.sqlite-wal", "runs.sqlite-shm"}) fs::remove(at(file));
  ASSERT_EQ(run({"c_cds_d_2.bin", "-o", "plain.h5"}).status, 0);
  EXPECT_FALSE(has(attributes("plain.h5"), "run_id"));
  EXPECT_TRUE(has(attributes("plain.h5"), "tag_treatment=unknown"));
  ASSERT_EQ(run({"c_cds_d_2.bin", "-o", "db.h5", "--db", "elsewhere/runs.sqlite"}).status, 0);
  EXPECT_TRUE(has(attributes("db.h5"), "run_id=1\n"));

  // Another file by that name, of another size: not that run's.
  write("c_cds_d_2.bin", support::dense_frame(*a));
  const Result other = run({"c_cds_d_2.bin", "-o", "other.h5", "--db", "elsewhere/runs.sqlite"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(has(other.err,
                  "c_cds_d_2.bin: run 1 of elsewhere/runs.sqlite wrote a file of 337920 bytes by this name, "
                  "not this one of 168960: its record is left out"))
      << other.err;
  EXPECT_FALSE(has(attributes("other.h5"), "run_id"));

  // A catalogue that is no database: no record, nothing said.
  write("runs.sqlite", "not a database at all");
  const Result garbage = run({"c_cds_d_2.bin", "-o", "garbage.h5"});
  ASSERT_EQ(garbage.status, 0) << garbage.err;
  EXPECT_EQ(garbage.err, "");
  EXPECT_FALSE(has(attributes("garbage.h5"), "run_id"));
  EXPECT_EQ(read("runs.sqlite"), "not a database at all");
}

// What daq_run records of a real run reaches the export of the file it wrote.
TEST_F(Export, RunRecordOfDaqRun) {
  NEEDS_H5PY();
  const Workdir card("bursts = 5 5");
  const Result rec = card.run("daq_run", {"--note", "for the export", "grab_plain_strict_dense", "r", "3"});
  ASSERT_EQ(rec.status, 0) << rec.err;
  const Result r = card.run("frame_export", {"r_raw_d_3.bin", "-o", "r.h5"});
  ASSERT_EQ(r.status, 0) << r.err;
  write("r.h5", card.read("r.h5"));
  const std::string attrs = attributes("r.h5");
  for (const char* line :
       {"run_id=1\n", "run_program=grab_plain_strict_dense\n", "run_arguments=['r', '3']\n",
        "run_status=exit status 0\n", "run_state=ended\n", "run_note=for the export\n",
        "run_file_hash=xxh3-128:", "run_configuration_files=[", "frame.dro", "tag_treatment=strict",
        "samples=raw\n", "frames=3\n"})
    EXPECT_TRUE(has(attrs, line)) << line << "\n" << attrs;

  // A program without arguments and without configuration files (noise_map): empty lists.
  ASSERT_EQ(card.run("daq_run", {"noise_scan", "2"}).status, 0);
  ASSERT_EQ(card.run("daq_run", {"noise_map"}).status, 0);
  const Result m = card.run("frame_export", {"rms0.dro", "-o", "m.h5"});
  ASSERT_EQ(m.status, 0) << m.err;
  write("m.h5", card.read("m.h5"));
  const std::string map_attrs = attributes("m.h5");
  for (const char* line :
       {"run_id=3\n", "run_program=noise_map\n", "run_arguments=[]\n", "run_configuration_files=[]\n"})
    EXPECT_TRUE(has(map_attrs, line)) << line << "\n" << map_attrs;
}

// The records of all inputs are looked up before the first is exported: an input changed in
// between is no longer the file its run wrote, and gets no record.
TEST_F(Export, ARecordStaysOffAnInputChangedAfterItsLookUp) {
  NEEDS_H5PY();
  const Workdir card("bursts = 5 5");
  ASSERT_EQ(card.run("daq_run", {"grab_plain_strict_dense", "r", "3"}).status, 0);
  // A first input long enough to be caught while it is read.
  std::vector<stream::Frame> many(400, *ramp());
  card.write("big_raw_d_400.bin", support::encode(many, support::Encoding::dense));
  struct stat big {};
  ASSERT_EQ(::stat(card.at("big_raw_d_400.bin").c_str(), &big), 0);
  support::Child child(card.path(), {support::program_path("frame_export"), "big_raw_d_400.bin",
                                     "r_raw_d_3.bin", "-o", "r.h5", "--threads", "1"});
  // Reading it: its output begun (".r.h5.XXXXXX"), every record looked up.
  const auto reading = [&] {
    bool begun = false;
    for (const fs::directory_entry& e : fs::directory_iterator(card.path()))
      begun = begun || e.path().filename().string().starts_with(".r.h5.");
    return begun && child.holds_open(big);
  };
  ASSERT_TRUE(child.until(reading));
  ASSERT_TRUE(child.pause());
  std::ofstream(card.at("r_raw_d_3.bin"), std::ios::app | std::ios::binary) << support::dense_frame(*ramp());
  child.resume();
  const Result r = child.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "r_raw_d_3.bin changed after its run record was looked up: its record is left out"))
      << r.err;
  write("r.h5", card.read("r.h5"));
  const std::string attrs = attributes("r.h5", "entry_1");
  EXPECT_FALSE(has(attrs, "run_id")) << attrs;
  EXPECT_TRUE(has(attrs, "frames=4\n")) << attrs;
}

// Names hold any bytes; the attributes that carry them stay well-formed UTF-8 for the readers.
TEST_F(Export, NamesThatAreNoUtf8) {
  NEEDS_H5PY();
  const std::string name = "caf\xc3\xa9_\xff\xfe_raw_d_1.bin";
  write(name, support::dense_frame(*ramp()));
  const Result r = run({name, "-o", "u.h5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string attrs = attributes("u.h5");
  EXPECT_TRUE(has(attrs, "source_file=caf\xc3\xa9_\\xff\\xfe_raw_d_1.bin\n")) << attrs;
  EXPECT_TRUE(has(attrs, "label=caf\xc3\xa9_\\xff\\xfe\n")) << attrs;
}

// The h5py recipe of docs/export.md, as it stands there, on an export of the demo's files.
TEST_F(Export, TheRecipeOfTheDocsRuns) {
  NEEDS_H5PY();
  const std::string doc = support::read_file(PIXDAQ_EXPORT_DOC);
  const std::size_t section = doc.find("## Reading it with h5py");
  ASSERT_NE(section, std::string::npos);
  const std::size_t begin = doc.find("```python\n", section);
  ASSERT_NE(begin, std::string::npos);
  const std::size_t end = doc.find("```\n", begin + 10);
  write("recipe.py", doc.substr(begin + 10, end - begin - 10));
  std::vector<stream::Frame> frames;
  for (int k = 0; k < 20; ++k)
    frames.push_back(*support::frame_of([k](int s) { return 800 + (s * 37 + k) % 29; }));
  write("demo_raw_d_20.bin", support::encode(frames, support::Encoding::dense));
  write("demo_cds_20.bin", support::encode(frames, support::Encoding::sparse));
  write("rms0.dro", support::map_of([](int p) { return p == 1234 ? 60.0f : 2.0f; }));
  write("hot.dro", support::mask_bytes({{777, 2}, {1234, 4}}));
  ASSERT_EQ(run({"demo_raw_d_20.bin", "demo_cds_20.bin", "rms0.dro", "hot.dro", "-o", "demo.h5"}).status, 0);
  const Result r = command({"/usr/bin/env", python(), "recipe.py"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "noisiest pixel of channel 0: 1234 60.0\n")) << r.out;
  EXPECT_TRUE(has(r.out, "noisy pixels: [777, 1234]\n")) << r.out;
  EXPECT_TRUE(has(r.out, "noisy in channel 0: [1234]\n")) << r.out;
  EXPECT_TRUE(has(r.out, "CDS frame 0, stored pixels: 16896 ")) << r.out;
}

}  // namespace
