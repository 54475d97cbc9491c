// Bad input on purpose, through the real programs: damaged, odd or missing dumps, odd counts and
// run labels, short or missing noise maps and scan files. Every run ends under a watchdog with
// its expected status and message, and no file that the run must not touch changes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace reliability;

// ---------------------------------------------------------------------------------------------
// Dumps. One healthy dump of the emulated card, and damaged forms of it.

// Two bursts: six frames with a trigger on frame 3 (an event for both burst recorders' counts
// below), then five untagged frames.
const std::string healthy_settings = "seed = 21\nbursts = 6:3 5\n";

const std::string& healthy() { return first_dump(healthy_settings); }

// Byte offset of the start of line n (0-based).
std::size_t line_start(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return at;
}

// Start of a parsed data line in the middle of the second frame: a data line right behind
// another data line, so it is neither a header nor the first data line after one.
std::size_t mid_second_frame(const std::string& dump) {
  std::size_t at = line_start(dump, 2048 + 84480 + 42240);
  for (;;) {
    const std::size_t next = dump.find('\n', at) + 1;
    if (dump[at] == '0' && dump[next] == '0') return next;
    at = next;
  }
}

std::string with_crlf(const std::string& dump) {
  std::string out;
  out.reserve(dump.size() + dump.size() / 10);
  for (const char c : dump) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string garbage(std::size_t n, std::uint64_t seed) {
  Random random(seed);
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(random.next() >> 56);
  return bytes;
}

// NUL bytes over the first character of some preamble lines, and over the first character of one
// data line in the second frame, which so becomes a line of no kind and breaks that frame.
std::string with_nul_bytes(const std::string& dump) {
  std::string out = dump;
  for (const std::size_t n : {1u, 100u, 2000u}) out[line_start(out, n)] = '\0';
  out[mid_second_frame(out)] = '\0';
  return out;
}

// A line of a megabyte of 'a' in the middle of the second frame: 99-character reads of no kind,
// which the frame runs on across.
std::string with_long_text_line(const std::string& dump) {
  std::string out = dump;
  out.insert(mid_second_frame(out), std::string(1 << 20, 'a') + "\n");
  return out;
}

// A line of a megabyte of hexadecimal digits right behind the preamble.
std::string with_long_hex_line(const std::string& dump) {
  std::string out = dump;
  out.insert(line_start(out, 2048), "0x" + std::string(1 << 20, 'f') + "\n");
  return out;
}

// ---------------------------------------------------------------------------------------------
// The table.

using Prepare = std::function<void(const support::Workdir&)>;
using Check = std::function<void(const support::Workdir&, const support::Result&)>;

struct Case {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string settings;  // of the emulated card; empty: its defaults
  Prepare prepare;       // after the layout, before the run
  int status;
  std::string out;                     // a fragment of standard output, or empty
  std::string err;                     // a fragment of standard error, or empty
  std::vector<std::string> unchanged;  // files whose bytes the run must not change
  Check check;                         // what else must hold afterwards, or nothing
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Prepare dump(std::function<std::string()> content) {
  return [content](const support::Workdir& dir) { fixed_dump(dir, content()); };
}

Prepare no_dump() {
  return [](const support::Workdir& dir) { fixed_dump(dir); };
}

// kvz.dro a symbolic link to a device that never ends (/dev/zero, /dev/urandom).
Prepare dump_device(const std::string& device) {
  return [device](const support::Workdir& dir) {
    fixed_dump(dir);
    fs::create_symlink(device, dir.dump());
  };
}

Prepare dump_directory() {
  return [](const support::Workdir& dir) {
    fixed_dump(dir);
    fs::create_directory(dir.dump());
  };
}

// The readers of dumps that every dump case runs against, with their arguments and the file
// they write first.
struct Reader {
  std::string program;
  std::vector<std::string> args;
  std::string output;
};

const std::vector<Reader> readers = {
    {"grab_plain_strict_text", {"r", "2"}, "r_raw_2.txt"},
    {"grab_delta_tagged_sparse", {"r", "2"}, "r_cds_2.bin"},
    {"burst_window_text", {"r", "1"}, "r_raw_1.txt"},
    {"burst_fixed_sparse", {"r", "1"}, "r_raw_1.bin"},
    {"noise_scan", {"2"}, "hotpixel0.dro"},
};

// What the reader writes from the healthy dump (all files, in its working dir's order).
std::string healthy_output(const Reader& reader) {
  static std::map<std::string, std::string> cache;
  auto [it, fresh] = cache.try_emplace(reader.program);
  if (fresh) {
    support::Workdir dir(healthy_settings);
    fixed_dump(dir, healthy());
    const support::Result r = dir.run(reader.program, reader.args);
    EXPECT_EQ(r.status, 0) << reader.program << " on the healthy dump: " << r.out << r.err;
    it->second = dir.read(reader.output);
    if (reader.program == "noise_scan") it->second += dir.read("hotpixel1.dro") + dir.read("hotpixel2.dro");
  }
  return it->second;
}

std::string output_of(const support::Workdir& dir, const Reader& reader) {
  std::string bytes = dir.read(reader.output);
  if (reader.program == "noise_scan") bytes += dir.read("hotpixel1.dro") + dir.read("hotpixel2.dro");
  return bytes;
}

Check empty_file(const std::string& name) {
  return [name](const support::Workdir& dir, const support::Result&) {
    EXPECT_EQ(size_of(dir.at(name)), 0) << name << " should exist and be empty";
  };
}

Check same_as_healthy(const Reader& reader) {
  return [reader](const support::Workdir& dir, const support::Result&) {
    const std::string expected = healthy_output(reader);
    EXPECT_TRUE(output_of(dir, reader) == expected) << "the output differs from that of the healthy dump";
  };
}

Check file_size(const std::string& name, long long bytes) {
  return [name, bytes](const support::Workdir& dir, const support::Result&) {
    EXPECT_EQ(size_of(dir.at(name)), bytes) << name;
  };
}

Check no_acquisition() {
  return [](const support::Workdir& dir, const support::Result&) {
    EXPECT_FALSE(dir.exists("emulator.log")) << "a utility ran";
  };
}

// A noise map of 84480 floats (or as many as values says), all 2.0; a pre-existing noise mask that
// must survive.
std::string map_bytes(std::size_t values = formats::frame_samples) {
  return support::map_bytes(std::vector<float>(values, 2.0f));
}
const std::string old_mask = "0x00000004\n";

Prepare maps(int odd, const std::string& how) {
  return [odd, how](const support::Workdir& dir) {
    dir.write("hot.dro", old_mask);
    for (int c = 0; c < 3; ++c) {
      const std::string name = "rms" + std::to_string(c) + ".dro";
      if (c != odd)
        dir.write(name, map_bytes());
      else if (how == "short")
        dir.write(name, map_bytes(84479));
      else if (how == "empty")
        dir.write(name, "");
      else if (how == "directory")
        fs::create_directory(dir.at(name));
    }
  };
}

// Scan files of two dense frames, and pre-existing noise maps that must survive.
Prepare scans(int odd, const std::string& how) {
  return [odd, how](const support::Workdir& dir) {
    for (int c = 0; c < 3; ++c) {
      dir.write("rms" + std::to_string(c) + ".dro", "old map");
      const std::string name = "hotpixel" + std::to_string(c) + ".dro";
      if (c != odd)
        dir.write(name, std::string(2 * dense_frame, '\x01'));
      else if (how == "short")
        dir.write(name, std::string(dense_frame + 100, '\x01'));
      else if (how == "empty")
        dir.write(name, "");
      else if (how == "directory")
        fs::create_directory(dir.at(name));
    }
  };
}

std::vector<Case> make_cases() {
  std::vector<Case> cases;
  const std::string card = healthy_settings;

  // Dumps that can never yield a first pixel, or cannot be read at all, for every reader.
  for (const Reader& r : readers) {
    const std::string p = r.program + "_";
    cases.push_back({p + "empty_dump",
                     r.program,
                     r.args,
                     card,
                     dump([] { return std::string(); }),
                     1,
                     std::string(bad_dump),
                     "",
                     {"fixed.dro"},
                     empty_file(r.output)});
    cases.push_back({p + "binary_garbage",
                     r.program,
                     r.args,
                     card,
                     dump([] { return garbage(1 << 20, 7); }),
                     1,
                     std::string(bad_dump),
                     "",
                     {"fixed.dro"},
                     empty_file(r.output)});
    cases.push_back({p + "only_nul_bytes",
                     r.program,
                     r.args,
                     card,
                     dump([] { return std::string(1 << 20, '\0'); }),
                     1,
                     std::string(bad_dump),
                     "",
                     {"fixed.dro"},
                     empty_file(r.output)});
    cases.push_back({p + "preamble_only",
                     r.program,
                     r.args,
                     card,
                     dump([] { return healthy().substr(0, line_start(healthy(), 2048)); }),
                     1,
                     std::string(bad_dump),
                     "",
                     {"fixed.dro"},
                     empty_file(r.output)});
    cases.push_back({p + "missing_dump",
                     r.program,
                     r.args,
                     card,
                     no_dump(),
                     1,
                     "",
                     "\"./rorc_receive -k kvz.dro\" wrote no kvz.dro\n",
                     {},
                     empty_file(r.output)});
    cases.push_back({p + "dump_is_a_directory",
                     r.program,
                     r.args,
                     card,
                     dump_directory(),
                     1,
                     "",
                     "cannot open kvz.dro: Is a directory",
                     {},
                     empty_file(r.output)});
    cases.push_back({p + "dump_is_dev_zero",
                     r.program,
                     r.args,
                     card,
                     dump_device("/dev/zero"),
                     1,
                     "",
                     "cannot read kvz.dro: it is a character device, not a regular file or a FIFO\n",
                     {},
                     empty_file(r.output)});
    cases.push_back({p + "dump_is_dev_urandom",
                     r.program,
                     r.args,
                     card,
                     dump_device("/dev/urandom"),
                     1,
                     "",
                     "cannot read kvz.dro: it is a character device, not a regular file or a FIFO\n",
                     {},
                     empty_file(r.output)});
    // Odd but readable dumps give what the healthy dump gives.
    cases.push_back({p + "crlf_line_ends",
                     r.program,
                     r.args,
                     card,
                     dump([] { return with_crlf(healthy()); }),
                     0,
                     "",
                     "",
                     {"fixed.dro"},
                     same_as_healthy(r)});
    cases.push_back({p + "megabyte_text_line_in_a_frame",
                     r.program,
                     r.args,
                     card,
                     dump([] { return with_long_text_line(healthy()); }),
                     0,
                     "",
                     "",
                     {"fixed.dro"},
                     same_as_healthy(r)});
    cases.push_back({p + "megabyte_hex_line_after_preamble",
                     r.program,
                     r.args,
                     card,
                     dump([] { return with_long_hex_line(healthy()); }),
                     0,
                     "",
                     "",
                     {"fixed.dro"},
                     same_as_healthy(r)});
    cases.push_back({p + "healthy_dump_then_garbage",
                     r.program,
                     r.args,
                     card,
                     dump([] { return healthy() + garbage(1 << 20, 8); }),
                     0,
                     "",
                     "",
                     {"fixed.dro"},
                     same_as_healthy(r)});
  }

  // NUL bytes inside a healthy dump: the preamble does not mind; the damaged frame breaks, the
  // recorder synchronises again, and frames 1 and 3 are written.
  cases.push_back({"nul_bytes_in_a_frame",
                   "grab_plain_tagged_dense",
                   {"r", "2"},
                   card,
                   dump([] { return with_nul_bytes(healthy()); }),
                   0,
                   "error at",
                   "",
                   {"fixed.dro"},
                   [](const support::Workdir& dir, const support::Result&) {
                     const Reader three{"grab_plain_tagged_dense", {"r", "3"}, "r_raw_d_3.bin"};
                     const std::string frames = healthy_output(three);
                     ASSERT_EQ(frames.size(), 3 * dense_frame);
                     EXPECT_TRUE(dir.read("r_raw_d_2.bin") ==
                                 frames.substr(0, dense_frame) + frames.substr(2 * dense_frame));
                   }});

  // Counts. The largest count on a card that dies after two dumps; -1 and text without digits
  // write one frame (no event for a burst recorder), in a file named with the text as typed.
  const std::string dying = "seed = 2\nbursts = 6:3 5\ndead_from = 3\n";
  cases.push_back({"count_int_max_on_a_dying_card",
                   "grab_plain_tagged_sparse",
                   {"r", "2147483647"},
                   dying,
                   {},
                   1,
                   "There are 22 events\n" + std::string(bad_dump),
                   "",
                   {},
                   file_size("r_raw_2147483647.bin", 22 * sparse_frame)});
  cases.push_back({"count_int_max_cds_on_a_dying_card",
                   "grab_delta_tagged_text",
                   {"r", "2147483647"},
                   dying,
                   {},
                   1,
                   "There are 18 events\n" + std::string(bad_dump),
                   "",
                   {},
                   file_size("r_cds_2147483647.txt", 18 * text_frame)});
  cases.push_back({"count_int_max_burst_on_a_dying_card",
                   "burst_fixed_sparse",
                   {"r", "2147483647"},
                   dying,
                   {},
                   1,
                   "There are 2 events\n" + std::string(bad_dump),
                   "",
                   {},
                   file_size("r_raw_2147483647.bin", 2 * 5 * sparse_frame)});
  cases.push_back({"count_int_max_scan_on_a_dying_card",
                   "noise_scan",
                   {"2147483647"},
                   dying,
                   {},
                   1,
                   "There are 18 events\n" + std::string(bad_dump),
                   "",
                   {},
                   [](const support::Workdir& dir, const support::Result&) {
                     EXPECT_EQ(size_of(dir.at("hotpixel0.dro")), 18 * static_cast<long long>(dense_frame));
                     EXPECT_FALSE(dir.exists("hotpixel1.dro"));
                   }});
  cases.push_back({"count_minus_one",
                   "grab_delta_strict_dense",
                   {"r", "-1"},
                   card,
                   {},
                   0,
                   "",
                   "",
                   {},
                   file_size("r_cds_d_-1.bin", dense_frame)});
  cases.push_back({"count_abc",
                   "grab_plain_tagged_text",
                   {"r", "abc"},
                   card,
                   {},
                   0,
                   "",
                   "",
                   {},
                   file_size("r_raw_abc.txt", text_frame)});
  cases.push_back({"count_minus_one_burst",
                   "burst_window_text",
                   {"r", "-1"},
                   card,
                   {},
                   0,
                   "end_frame and  frames is5  6\n",
                   "",
                   {},
                   empty_file("r_raw_-1.txt")});
  cases.push_back({"count_abc_scan",
                   "noise_scan",
                   {"abc"},
                   card,
                   {},
                   0,
                   "",
                   "",
                   {},
                   [](const support::Workdir& dir, const support::Result&) {
                     for (int c = 0; c < 3; ++c)
                       EXPECT_EQ(size_of(dir.at("hotpixel" + std::to_string(c) + ".dro")),
                                 static_cast<long long>(dense_frame));
                   }});
  cases.push_back({"count_missing",
                   "grab_plain_tagged_text",
                   {"r"},
                   card,
                   {},
                   2,
                   "",
                   "usage: grab_plain_tagged_text",
                   {},
                   no_acquisition()});
  cases.push_back(
      {"count_missing_scan", "noise_scan", {}, card, {}, 2, "", "usage: noise_scan", {}, no_acquisition()});

  // Run labels.
  cases.push_back({"label_with_spaces",
                   "grab_plain_strict_sparse",
                   {"my run 1", "2"},
                   card,
                   {},
                   0,
                   "",
                   "",
                   {},
                   file_size("my run 1_raw_2.bin", 2 * sparse_frame)});
  cases.push_back({"label_in_a_missing_folder",
                   "grab_delta_tagged_text",
                   {"nowhere/run", "2"},
                   card,
                   {},
                   1,
                   "",
                   "cannot create nowhere/run_cds_2.txt: No such file or directory",
                   {},
                   no_acquisition()});
  cases.push_back({"label_in_a_missing_folder_burst",
                   "burst_window_text",
                   {"nowhere/run", "2"},
                   card,
                   {},
                   1,
                   "",
                   "cannot create nowhere/run_raw_2.txt: No such file or directory",
                   {},
                   no_acquisition()});

  // Noise maps for noise_mask: the old mask survives every failure.
  const std::vector<std::string> all_maps = {"rms0.dro", "rms1.dro", "rms2.dro", "hot.dro"};
  cases.push_back({"map_short",
                   "noise_mask",
                   {"1.0"},
                   "",
                   maps(1, "short"),
                   1,
                   "",
                   "cannot read rms1.dro: shorter than 337920 bytes",
                   all_maps,
                   {}});
  cases.push_back({"map_empty",
                   "noise_mask",
                   {"1.0"},
                   "",
                   maps(0, "empty"),
                   1,
                   "",
                   "cannot read rms0.dro: shorter than 337920 bytes",
                   all_maps,
                   {}});
  cases.push_back({"map_missing",
                   "noise_mask",
                   {"1.0"},
                   "",
                   maps(2, "missing"),
                   1,
                   "",
                   "cannot open rms2.dro: No such file or directory",
                   {"rms0.dro", "rms1.dro", "hot.dro"},
                   {}});
  cases.push_back({"map_is_a_directory",
                   "noise_mask",
                   {"1.0"},
                   "",
                   maps(0, "directory"),
                   1,
                   "",
                   "rms0.dro: Is a directory",
                   {"rms1.dro", "rms2.dro", "hot.dro"},
                   {}});
  cases.push_back(
      {"threshold_missing", "noise_mask", {}, "", maps(-1, ""), 2, "", "usage: noise_mask", all_maps, {}});

  // Scan files for noise_map: the old maps survive every failure.
  const std::vector<std::string> old_maps = {"rms0.dro", "rms1.dro", "rms2.dro"};
  cases.push_back({"scan_file_short",
                   "noise_map",
                   {},
                   "",
                   scans(1, "short"),
                   1,
                   "",
                   "cannot read hotpixel1.dro: 169060 bytes is not a whole number",
                   old_maps,
                   {}});
  cases.push_back({"scan_file_empty",
                   "noise_map",
                   {},
                   "",
                   scans(0, "empty"),
                   1,
                   "",
                   "cannot read hotpixel0.dro: it holds no frame",
                   old_maps,
                   {}});
  cases.push_back({"scan_file_missing",
                   "noise_map",
                   {},
                   "",
                   scans(2, "missing"),
                   1,
                   "",
                   "cannot open hotpixel2.dro: No such file or directory",
                   old_maps,
                   {}});
  cases.push_back({"scan_file_is_a_directory",
                   "noise_map",
                   {},
                   "",
                   scans(0, "directory"),
                   1,
                   "",
                   "cannot read hotpixel0.dro: not a regular file",
                   old_maps,
                   {}});
  return cases;
}

class BadInput : public ::testing::TestWithParam<Case> {};

TEST_P(BadInput, EndsAsExpectedAndDamagesNothing) {
  const Case& c = GetParam();
  support::Workdir dir(c.settings);
  if (c.prepare) c.prepare(dir);
  std::map<std::string, std::string> before;
  for (const std::string& name : c.unchanged) before[name] = dir.read(name);

  const support::Result r = dir.run(c.program, c.args);
  EXPECT_EQ(r.status, c.status) << "stdout: " << r.out.substr(0, 2000) << "\nstderr: " << r.err;
  if (!c.out.empty()) {
    EXPECT_NE(r.out.find(c.out), std::string::npos) << "stdout: " << r.out.substr(0, 2000);
  }
  if (!c.err.empty()) {
    EXPECT_NE(r.err.find(c.err), std::string::npos) << "stderr: " << r.err;
  }
  for (const auto& [name, bytes] : before) EXPECT_TRUE(dir.read(name) == bytes) << name << " changed";
  if (c.check) c.check(dir, r);
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(make_cases()),
                         [](const auto& case_info) { return case_info.param.name; });

}  // namespace
