// frame_export on inputs that change under it: emptied, cut, grown and replaced at random moments
// of the export. The entry says "whole" only when it holds every frame of the file as it was and
// the file stayed that file; otherwise it says changed, with the size the file has now, and the
// status is 1. Each try stops the export (SIGSTOP) at a moment drawn within its duration, looks
// whether the input is open in it then, changes the input and lets it go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "formats/layout.hpp"
#include "stream/frame.hpp"
#include "support/frames.hpp"
#include "support/workdir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int pixels = stream::frame_size;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Frame k of a series: every frame of every series differs from the others.
std::unique_ptr<stream::Frame> frame(int series, int k) {
  return support::frame_of([=](int s) { return (s * 7 + k * 131 + series * 977) % 16000 - 8000; });
}

std::string frames_of(int series, int first, int count, support::Encoding e) {
  std::string out;
  for (int k = first; k < first + count; ++k) {
    const auto f = frame(series, k);
    out += e == support::Encoding::text ? support::text_frame(*f) : support::dense_frame(*f);
  }
  return out;
}

// What entry_0 of an export says, read with the HDF5 library.
struct Entry {
  bool read = false;
  std::string state, damage;
  long long frames = -1, source_size = -1, size_at_end = -1;
  std::vector<std::int16_t> data;  // by pixel, frame after frame
};

std::string string_attribute(hid_t obj, const char* name) {
  if (H5Aexists(obj, name) <= 0) return "";
  const hid_t a = H5Aopen(obj, name, H5P_DEFAULT);
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  char* text = nullptr;
  std::string out;
  if (H5Aread(a, type, &text) >= 0 && text) out = text;
  if (text) H5free_memory(text);
  H5Tclose(type);
  H5Aclose(a);
  return out;
}

long long number_attribute(hid_t obj, const char* name) {
  if (H5Aexists(obj, name) <= 0) return -1;
  const hid_t a = H5Aopen(obj, name, H5P_DEFAULT);
  long long value = -1;
  H5Aread(a, H5T_NATIVE_LLONG, &value);
  H5Aclose(a);
  return value;
}

Entry read_entry(const fs::path& path) {
  Entry e;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return e;
  const hid_t g = H5Gopen2(file, "entry_0", H5P_DEFAULT);
  if (g >= 0) {
    e.read = true;
    e.state = string_attribute(g, "state");
    e.damage = string_attribute(g, "damage");
    e.frames = number_attribute(g, "frames");
    e.source_size = number_attribute(g, "source_size");
    e.size_at_end = number_attribute(g, "source_size_at_end");
    const hid_t set = H5Dopen2(g, "data/frames", H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    e.data.resize(dims[0] * dims[1]);
    if (!e.data.empty() && H5Dread(set, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, e.data.data()) < 0)
      e.read = false;
    H5Sclose(space);
    H5Dclose(set);
    H5Gclose(g);
  }
  H5Fclose(file);
  return e;
}

// Whether rows 0, 1, ... of data are frames first, first + 1, ... of series, by pixel.
bool rows_are(const std::vector<std::int16_t>& data, int series, int first) {
  const std::size_t rows = data.size() / pixels;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto f = frame(series, first + static_cast<int>(r));
    for (int p = 0; p < pixels; ++p)
      if (data[r * pixels + static_cast<std::size_t>(p)] !=
          (*f)[static_cast<std::size_t>((p + pixels - 4) % pixels)])
        return false;
  }
  return true;
}

enum class Change { emptied, cut, grown, replaced };
constexpr std::pair<Change, const char*> changes[] = {{Change::emptied, "emptied"},
                                                      {Change::cut, "cut"},
                                                      {Change::grown, "grown"},
                                                      {Change::replaced, "replaced"}};

// The inputs, alternating from try to try: dense frames and text frames.
struct Input {
  support::Encoding encoding;
  std::string name;
  int frames;
  std::string bytes;
  long long size() const { return static_cast<long long>(bytes.size()); }
  long long frame_bytes() const { return static_cast<long long>(support::frame_bytes(encoding)); }
};

std::vector<Input> inputs() {
  std::vector<Input> in{{support::Encoding::dense, "x_raw_d_60.bin", 60, {}},
                        {support::Encoding::text, "x_cds_8.txt", 8, {}}};
  for (Input& i : in) i.bytes = frames_of(0, 0, i.frames, i.encoding);
  return in;
}

// One try: the program started on the input, stopped at a moment drawn within the time it holds
// the input open, the input changed, the program let go on to its end.
struct Try {
  bool during = false;  // the program held the input open when it changed
  long long now = 0;    // the input's size after the change
  support::Result result;
};

class Changes : public support::InWorkdir {
 protected:
  // The export reads the input once it holds it open with its output begun (".out.h5.XXXXXX"):
  // before that it opens the input only for a glance (its kind, its run in the catalogue).
  // (frame_info, which writes nothing, reads it from its first opening.)
  bool reading(support::Child& child, const struct stat& file, const std::vector<std::string>& argv) const {
    bool begun = std::find(argv.begin(), argv.end(), "out.h5") == argv.end();
    for (const fs::directory_entry& e : fs::directory_iterator(path()))
      begun = begun || e.path().filename().string().starts_with(".out.h5.");
    return begun && child.holds_open(file);
  }

  // How long program (argv behind the input's name) holds the input open here.
  double open_time(const Input& in, const std::vector<std::string>& argv) const {
    write(in.name, in.bytes);
    struct stat file {};
    EXPECT_EQ(::stat(at(in.name).c_str(), &file), 0);
    support::Child child(path(), argv);
    child.until([&] { return reading(child, file, argv); });
    const Clock::time_point start = Clock::now();
    child.until([&] { return !child.holds_open(file); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(child.finish().status, 0);
    return seconds;
  }

  Try attempt(const Input& in, const std::vector<std::string>& argv, Change change, double window,
              std::mt19937& random) const {
    write(in.name, in.bytes);
    struct stat file {};
    EXPECT_EQ(::stat(at(in.name).c_str(), &file), 0);
    const double delay = std::uniform_real_distribution<double>(0, window)(random);
    const long long cut = std::uniform_int_distribution<long long>(1, in.size() - 1)(random);
    const int added = std::uniform_int_distribution<int>(1, 4)(random);
    Try t;
    support::Child child(path(), argv);
    child.until([&] { return reading(child, file, argv); });
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    t.during = child.pause() && child.holds_open(file);
    switch (change) {
      case Change::emptied:
        EXPECT_EQ(::truncate(at(in.name).c_str(), 0), 0);
        t.now = 0;
        break;
      case Change::cut:
        EXPECT_EQ(::truncate(at(in.name).c_str(), cut), 0);
        t.now = cut;
        break;
      case Change::grown:
        std::ofstream(at(in.name), std::ios::app | std::ios::binary)
            << frames_of(0, in.frames, added, in.encoding);
        t.now = in.size() + added * in.frame_bytes();
        break;
      case Change::replaced:
        // Another run's frames, of the same size: a look at the size alone sees nothing.
        write("new", frames_of(1, 0, in.frames, in.encoding));
        fs::rename(at("new"), at(in.name));
        t.now = in.size();
        break;
    }
    child.resume();
    t.result = child.finish();
    return t;
  }

  // The words that tell the change, as the readers give them.
  static std::string words(Change change, const Input& in, long long now) {
    return change == Change::replaced
               ? "it was replaced: its name leads to another file now, of " + std::to_string(now) + " bytes"
               : "it is now " + std::to_string(now) + " bytes, " + std::to_string(in.size()) +
                     " when it was opened";
  }
};

struct Count {
  int tries = 0, during = 0, whole = 0, wrongly_whole = 0, as_now = 0;
  std::string line(const char* label) const {
    return std::string(label) + ": " + std::to_string(tries) + " tries, " + std::to_string(during) +
           " while the input was open, " + std::to_string(whole) + " whole, " +
           std::to_string(wrongly_whole) + " wrongly whole, " + std::to_string(as_now) +
           " told as changed before the first look\n";
  }
};

// A change in place may fall between the program's open and its first look at the file (its
// size, by fstat): the file it reads is then the changed one from the start, and a report of the
// file as it is after the change is the truth, not a file called whole that changed under it.
bool before_first_look(Change change, const support::Result& r, const Input& in, long long now) {
  const bool whole = has(r.out, ", whole\n");
  switch (change) {
    case Change::emptied:
      return whole && has(r.out, "  frames: 0, whole\n");
    case Change::cut:
      return !whole && !has(r.out, "changed while it was read") &&
             has(r.out, "  frames: " + std::to_string(now / in.frame_bytes()) + ", broken at frame ") &&
             (in.encoding == support::Encoding::text ||
              has(r.out, "the file ends at byte " + std::to_string(now) + ","));
    default:
      return false;
  }
}

TEST_F(Changes, ExportOfInputsChangedAtRandomMomentsIsNeverCalledWhole) {
  const std::vector<Input> in = inputs();
  auto argv = [](const Input& i) {
    return std::vector<std::string>{
        support::program_path("frame_export"), i.name, "-o", "out.h5", "--threads", "1", "--force"};
  };
  const double window[] = {open_time(in[0], argv(in[0])), open_time(in[1], argv(in[1]))};
  std::mt19937 random(30);
  std::string figures;
  for (const auto& [change, label] : changes) {
    Count count;
    for (int i = 0; i < 20; ++i) {
      const Input& input = in[static_cast<std::size_t>(i % 2)];
      SCOPED_TRACE(std::string(label) + " " + input.name + ", try " + std::to_string(i));
      fs::remove(at("out.h5"));
      const Try t = attempt(input, argv(input), change, window[i % 2], random);
      const support::Result& r = t.result;
      ++count.tries;
      count.during += t.during;
      const Entry e = read_entry(at("out.h5"));
      ASSERT_TRUE(e.read) << r.err;
      // Changed in place before its first look: exported as the file it then was, from the start.
      if (t.during && change != Change::replaced && e.source_size == t.now && t.now != input.size()) {
        ++count.as_now;
        EXPECT_EQ(e.frames, t.now / input.frame_bytes());
        EXPECT_TRUE(rows_are(e.data, 0, 0));
        EXPECT_TRUE(e.state == "whole" || e.state == "damaged") << e.state << ": " << e.damage;
        continue;
      }
      // Whatever it says, it holds the frames of the file as it was, from the first on.
      EXPECT_EQ(e.frames, static_cast<long long>(e.data.size() / pixels));
      EXPECT_TRUE(rows_are(e.data, 0, 0));
      EXPECT_EQ(e.source_size, input.size());
      const bool whole = e.state == "whole";
      count.whole += whole;
      if (whole) {
        // Whole: every frame of the file as it was, and it is still that file.
        const bool right =
            e.frames == input.frames && e.damage.empty() && (change == Change::grown || !t.during);
        count.wrongly_whole += !right;
        EXPECT_TRUE(right) << e.frames << " frames; " << r.err;
        if (change == Change::grown && t.during) {
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(e.size_at_end, t.now);
          EXPECT_TRUE(has(r.err, input.name + " grew while it was exported (it is now " +
                                     std::to_string(t.now) +
                                     " bytes): exported as it was when its export began, " +
                                     std::to_string(input.size()) + " bytes"))
              << r.err;
        }
      } else {
        // Changed: said on standard error, in the entry with the size the file has now, and in
        // the status.
        EXPECT_NE(change, Change::grown) << e.state << ": " << e.damage;
        EXPECT_EQ(e.state, "changed") << e.damage;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(e.size_at_end, t.now) << e.damage;
        const std::string w = words(change, input, t.now);
        EXPECT_TRUE(has(e.damage, "changed while it was exported: ") && has(e.damage, w)) << e.damage;
        EXPECT_TRUE(has(r.err, "frame_export: " + input.name + " changed while it was exported: ") &&
                    has(r.err, w) &&
                    has(r.err, "out.h5 holds the " + std::to_string(e.frames) + " whole frame"))
            << r.err;
      }
    }
    figures += count.line(label);
    // The moments reach into the reading, or the table tells nothing.
    EXPECT_GT(count.during, 0) << label;
  }
  std::cout << figures;
}

// frame_info's "whole" holds as the export's does: never for a file that changed while read.
TEST_F(Changes, FrameInfoOfInputsChangedAtRandomMomentsIsNeverCalledWhole) {
  const std::vector<Input> in = inputs();
  auto argv = [](const Input& i) {
    return std::vector<std::string>{support::program_path("frame_info"), i.name};
  };
  const double window[] = {open_time(in[0], argv(in[0])), open_time(in[1], argv(in[1]))};
  std::mt19937 random(31);
  std::string figures;
  for (const auto& [change, label] : changes) {
    Count count;
    for (int i = 0; i < 20; ++i) {
      const Input& input = in[static_cast<std::size_t>(i % 2)];
      SCOPED_TRACE(std::string(label) + " " + input.name + ", try " + std::to_string(i));
      const Try t = attempt(input, argv(input), change, window[i % 2], random);
      const support::Result& r = t.result;
      ++count.tries;
      count.during += t.during;
      if (t.during && before_first_look(change, r, input, t.now)) {
        ++count.as_now;
        EXPECT_EQ(r.status, change == Change::emptied ? 0 : 1) << r.out;
        continue;
      }
      const bool whole = has(r.out, ", whole\n");
      count.whole += whole;
      if (whole) {
        // (A file that grew may be read as it was or as it grew: either is a file that was.)
        const long long grown = t.now / input.frame_bytes();
        const bool right =
            r.status == 0 &&
            (has(r.out, "  frames: " + std::to_string(input.frames) + ", whole\n") ||
             (change == Change::grown && has(r.out, "  frames: " + std::to_string(grown) + ", whole\n"))) &&
            (change == Change::grown || !t.during);
        count.wrongly_whole += !right;
        EXPECT_TRUE(right) << (t.during ? "(changed while open) " : "(changed while not open) ") << r.out
                           << r.err;
      } else {
        EXPECT_NE(change, Change::grown) << r.out;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, ", changed while it was read: ") &&
                    has(r.out, words(change, input, t.now) + "\n"))
            << (t.during ? "(changed while open) " : "(changed while not open) ") << r.out;
      }
    }
    figures += count.line(label);
    EXPECT_GT(count.during, 0) << label;
  }
  std::cout << figures;
}

}  // namespace
