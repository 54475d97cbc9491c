// frame_info and frame_png against a world they did not make: inputs that are FIFOs, devices,
// directories or sparse files of a terabyte; outputs that are devices, links, directories or
// files of the user's; a standard output that cannot be written.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/frames.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

namespace {

using support::dense_frame;
using support::map_of;
using support::odd_even;
using support::repeat;
using support::sparse_frame;
namespace fs = std::filesystem;

constexpr long long tebibyte = 1LL << 40;
constexpr long long dense_frame_bytes = formats::dense::frame_bytes;

class Hostile : public support::InWorkdir {
 protected:
  // The names in the scratch directory that a tool's temporary would have, one left behind.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(path())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 1 && name[0] == '.') found.push_back(name);
    }
    return found;
  }
};

// Inputs that are not regular files are refused at once, never read for ever or waited on.
TEST_F(Hostile, InputsThatAreNotRegularFiles) {
  ASSERT_EQ(::mkfifo(at("f_raw_1.txt").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(at("rms0.dro").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(at("hot.dro").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(at("hotpixel0.dro").c_str(), 0644), 0);
  fs::create_directory(at("d_raw_d_1.bin"));
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"f_raw_1.txt"}, "f_raw_1.txt: a FIFO, not a regular file"},
      {{"rms0.dro"}, "rms0.dro: a FIFO, not a regular file"},
      {{"hot.dro"}, "hot.dro: a FIFO, not a regular file"},
      {{"hotpixel0.dro"}, "hotpixel0.dro: a FIFO, not a regular file"},
      {{"--kind", "dense", "/dev/zero"}, "/dev/zero: a character device, not a regular file"},
      {{"--kind", "map", "/dev/zero"}, "/dev/zero: a character device, not a regular file"},
      {{"d_raw_d_1.bin"}, "d_raw_d_1.bin: Is a directory"},
  };
  for (const char* tool : {"frame_info", "frame_png"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool) + ": " + c.message);
      std::vector<std::string> args = c.args;
      if (std::string(tool) == "frame_png") args.insert(args.end(), {"-o", "x.png"});
      const support::Result r = run(tool, args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(exists("x.png"));
    }
  }
}

// A sparse file of a terabyte is read only as far as the answer needs: a map is 337920 bytes,
// and frame K of a binary file is found by its offset.
TEST_F(Hostile, SparseFilesOfATerabyte) {
  for (const char* name : {"rms1.dro", "s_raw_d_1.bin"}) {
    support::write_file(at(name), "");
    fs::resize_file(at(name), static_cast<std::uintmax_t>(tebibyte));
  }
  const long long frames = tebibyte / dense_frame_bytes;  // 6507525, then a piece
  const struct {
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string message;  // on stdout for status 0, on stderr for 1
  } cases[] = {
      {"frame_info",
       {"rms1.dro"},
       0,
       "  values: 84480, whole, " + std::to_string(tebibyte - 337920) + " bytes beyond the map (ignored)\n"},
      {"frame_png", {"rms1.dro", "-o", "x.png"}, 0, "x.png: 640x552, range 0 to 0\n"},
      {"frame_png",
       {"--frame", "6000000", "s_raw_d_1.bin", "-o", "x.png"},
       0,
       "x.png: 640x552, range 0 to 0\n"},
      {"frame_png",
       {"--frame", std::to_string(frames - 1), "s_raw_d_1.bin", "-o", "x.png"},
       0,
       "range 0 to 0"},
      {"frame_png",
       {"--frame", std::to_string(frames), "s_raw_d_1.bin", "-o", "x.png"},
       1,
       "s_raw_d_1.bin: broken at frame " + std::to_string(frames) + ", byte " +
           std::to_string(frames * dense_frame_bytes) + ": the frame is cut short"},
      {"frame_png",
       {"--frame", "1125899906842624", "s_raw_d_1.bin", "-o", "x.png"},
       1,
       "s_raw_d_1.bin: broken at frame " + std::to_string(frames)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const support::Result r = run(c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
    fs::remove(at("x.png"));
  }
}

// A frame beyond the last of a whole binary file is named with the file's count, as when the
// file is read through.
TEST_F(Hostile, FrameBeyondTheEndOfABinaryFile) {
  write("two_raw_d_2.bin", repeat(dense_frame(*odd_even()), 2));
  write("two_raw_2.bin", repeat(sparse_frame(*odd_even()), 10));
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--frame", "2", "two_raw_d_2.bin"}, "two_raw_d_2.bin: no frame 2: the file holds 2 frames"},
      {{"--frame", "1125899906842624", "two_raw_d_2.bin"},
       "no frame 1125899906842624: the file holds 2 frames"},
      {{"--kind", "burst-sparse", "--frame", "10", "two_raw_2.bin"}, "no frame 10: the file holds 10 frames"},
  };
  for (const auto& c : cases) {
    const support::Result r = run("frame_png", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  const support::Result r =
      run("frame_png", {"--kind", "burst-sparse", "--frame", "9", "two_raw_2.bin", "-o", "b.png"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Lines far longer than any the toolkit writes, in a text frame file and in a mask.
TEST_F(Hostile, HugeLines) {
  write("l_raw_1.txt", "marker\n" + std::string(3 << 20, '0') + "\n");
  write("hot.dro", std::string(3 << 20, 'x'));
  const support::Result text = run("frame_info", {"l_raw_1.txt"});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find(
                "line 2 (byte 7): slot 0: expected \"0x\" and 8 lower-case hex digits, found a line longer "
                "than 1 MiB"),
            std::string::npos)
      << text.out;
  const support::Result mask = run("frame_info", {"hot.dro"});
  EXPECT_EQ(mask.status, 1);
  EXPECT_NE(mask.out.find("pixels: 0, broken at line 1 (byte 0)"), std::string::npos) << mask.out;
}

// frame_png writes its picture beside OUT and renames it over OUT when complete. What it cannot
// replace (a directory, a file the user may not write) stays as it was, and so does a link;
// devices and FIFOs are written in place. No temporary is ever left behind.
TEST_F(Hostile, OutputsThatAreNotTheTools) {
  write("d_raw_d_1.bin", dense_frame(*odd_even()));
  const bool root = ::geteuid() == 0;
  enum class Kind {
    device,
    link_to_full,
    directory,
    read_only,
    old_picture,
    link_to_file,
    fifo,
    missing_folder,
    longest_name
  };
  const struct {
    Kind kind;
    std::string out;
    int status;
    const char* message;  // on stderr when the status is 1
  } cases[] = {
      {Kind::device, "/dev/null", 0, ""},
      {Kind::link_to_full, "full.png", 1, "cannot write full.png: No space left on device"},
      {Kind::directory, "dir.png", 1, "cannot create dir.png: Is a directory"},
      {Kind::read_only, "mine.png", root ? 0 : 1, "cannot write mine.png: Permission denied"},
      {Kind::old_picture, "old.png", 0, ""},
      {Kind::link_to_file, "link.png", 0, ""},
      {Kind::fifo, "fifo.png", 1, "cannot write fifo.png: No such device or address"},  // no one reads it
      {Kind::missing_folder, "nowhere/x.png", 1, "cannot create nowhere/x.png: No such file or directory"},
      {Kind::longest_name, std::string(251, 'p') + ".png", 0, ""},  // 255 bytes: the temporary's is shortened
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    switch (c.kind) {
      case Kind::link_to_full:
        fs::create_symlink("/dev/full", at(c.out));
        break;
      case Kind::directory:
        fs::create_directory(at(c.out));
        break;
      case Kind::read_only:
        write(c.out, "the user's own");
        fs::permissions(at(c.out), fs::perms::owner_read | fs::perms::group_read);
        break;
      case Kind::old_picture:
        write(c.out, "an old picture");
        break;
      case Kind::link_to_file:
        fs::create_directory(at("elsewhere"));
        write("elsewhere/target.png", "an old picture");
        fs::create_symlink("elsewhere/target.png", at(c.out));
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(at(c.out).c_str(), 0644), 0);
        break;
      case Kind::device:
      case Kind::missing_folder:
      case Kind::longest_name:
        break;
    }
    const support::Result r = run("frame_png", {"d_raw_d_1.bin", "-o", c.out});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 1) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const fs::path out = c.out[0] == '/' ? fs::path(c.out) : at(c.out);
    const std::string png_signature = "\x89PNG";
    switch (c.kind) {
      case Kind::device:
        EXPECT_TRUE(fs::is_character_file(out));
        break;
      case Kind::link_to_full:
        EXPECT_TRUE(fs::is_symlink(out));
        break;
      case Kind::directory:
        EXPECT_TRUE(fs::is_directory(out) && fs::is_empty(out));
        break;
      case Kind::read_only:
        EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::group_read);
        if (!root) {
          EXPECT_EQ(read(c.out), "the user's own");
        }
        break;
      case Kind::old_picture:
        EXPECT_EQ(read(c.out).substr(0, 4), png_signature);
        break;
      case Kind::link_to_file:
        EXPECT_TRUE(fs::is_symlink(out));
        EXPECT_EQ(read("elsewhere/target.png").substr(0, 4), png_signature);
        for (const auto& entry : fs::directory_iterator(at("elsewhere")))
          EXPECT_EQ(entry.path().filename(), "target.png") << "a temporary was left beside the target";
        break;
      case Kind::fifo:
        EXPECT_TRUE(fs::is_fifo(out));
        break;
      case Kind::missing_folder:
        EXPECT_FALSE(fs::exists(at("nowhere")));
        break;
      case Kind::longest_name:
        EXPECT_EQ(read(c.out).substr(0, 4), png_signature);
        break;
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// A report that cannot be written (standard output on a full device, or closed) is a failure.
TEST_F(Hostile, ReportThatCannotBeWritten) {
  write("d_raw_d_1.bin", dense_frame(*odd_even()));
  write("hot.dro", support::mask_bytes({{0, 4}}));
  const struct {
    const char* tool;
    const char* args;
  } cases[] = {
      {"frame_info", "d_raw_d_1.bin"},   {"frame_info", "--frames d_raw_d_1.bin hot.dro"},
      {"frame_info", "--help"},          {"frame_png", "d_raw_d_1.bin -o d.png"},
      {"frame_png", "hot.dro -o h.png"}, {"frame_png", "--version"},
  };
  for (const auto& c : cases) {
    for (const char* redirect : {">/dev/full", ">&-"}) {
      SCOPED_TRACE(std::string(c.tool) + " " + c.args + " " + redirect);
      const support::Result r = shell(c.tool, std::string("exec \"$0\" ") + c.args + " " + redirect);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(std::string(c.tool) + ": cannot write standard output: "), std::string::npos)
          << r.err;
    }
  }
  // The picture itself was written, and nothing of the report went into it.
  EXPECT_EQ(read("d.png").substr(0, 4), "\x89PNG");
  EXPECT_EQ(run("frame_png", {"d_raw_d_1.bin", "-o", "e.png"}).status, 0);
  EXPECT_EQ(read("d.png"), read("e.png"));
}

// frame_info counts the infinities of a map apart from its statistics.
TEST_F(Hostile, MapWithInfinities) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  write("rms0.dro", map_of([](int p) {
          return p == 0 ? inf : p == 1 ? -inf : p == 2 ? std::nanf("") : 1.0f;
        }));
  const support::Result r = run("frame_info", {"rms0.dro"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "rms0.dro: map\n"
            "  values: 84480, whole\n"
            "  statistics: mean 1, rms 0, min 1, max 1, NaN 1, infinite 2\n");
}

}  // namespace
