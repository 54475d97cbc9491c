// Every dump that a receive call writes is read once, and no dump is read twice, whatever the
// clock says of the files' times: on a file system with nanosecond stamps, on one with whole-
// second stamps (an ext4 image with 128-byte inodes, mounted by loop; root only), and with dumps
// stamped an hour in the future (a clock stepped back, an NFS server ahead). Each clock meets a
// receive utility that writes once and then nothing, one that replays saved dumps with `cp -p`
// (old times), one that writes the same bytes at every call, one that writes into a FIFO, and
// the emulated card itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "harness.hpp"
#include "support/decode.hpp"

namespace {

using namespace reliability;

// Ten raw frames per dump, in two bursts; every acquisition of the emulated card draws new noise,
// so frames of different dumps always differ.
const std::string settings = "seed = 61\nbursts = 4 6\n";
constexpr int dumps_per_run = 3;
const std::string count = "30";  // three dumps' worth

enum class Clock { nanosecond, whole_second, future };
enum class Card { once_then_nothing, replays_with_cp_p, same_bytes, fifo, emulator };

const char* name_of(Clock c) {
  switch (c) {
    case Clock::nanosecond:
      return "nanosecond_stamps";
    case Clock::whole_second:
      return "whole_second_stamps";
    case Clock::future:
      return "stamped_in_the_future";
  }
  return "?";
}

const char* name_of(Card c) {
  switch (c) {
    case Card::once_then_nothing:
      return "writes_once_then_nothing";
    case Card::replays_with_cp_p:
      return "replays_saved_dumps_with_cp_p";
    case Card::same_bytes:
      return "writes_the_same_bytes_every_call";
    case Card::fifo:
      return "writes_into_a_fifo";
    case Card::emulator:
      return "emulated_card";
  }
  return "?";
}

void PrintTo(Clock c, std::ostream* os) { *os << name_of(c); }
void PrintTo(Card c, std::ostream* os) { *os << name_of(c); }

// A small ext4 file system whose inodes have no room for sub-second times, mounted by loop in a
// directory of its own; unmounted and removed at the end. skip() tells why there is none.
class WholeSecondDisk {
 public:
  WholeSecondDisk() {
    if (::geteuid() != 0) {
      why_ = "not root: no loop mount";
      return;
    }
    char pattern[] = "/tmp/pixdaq-ext4-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      why_ = "no temporary directory";
      return;
    }
    base_ = pattern;
    mount_ = base_ / "mnt";
    fs::create_directory(mount_);
    const std::string image = (base_ / "image").string();
    const std::string make = "truncate -s 96M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image +
                             "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + mount_.string() +
                             "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      why_ = "mkfs.ext4 or the loop mount failed";
      return;
    }
    mounted_ = true;
    // The stamps must be whole seconds, or this is not the file system the cases are about.
    const fs::path probe = mount_ / "probe";
    support::write_file(probe, "x");
    struct stat st {};
    if (::stat(probe.c_str(), &st) != 0 || st.st_mtim.tv_nsec != 0)
      why_ = "the image stamps sub-second times";
    fs::remove(probe);
  }
  ~WholeSecondDisk() {
    if (mounted_) std::system(("umount '" + mount_.string() + "' >/dev/null 2>&1").c_str());
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  WholeSecondDisk(const WholeSecondDisk&) = delete;
  WholeSecondDisk& operator=(const WholeSecondDisk&) = delete;

  const std::string& skip() const { return why_; }
  const fs::path& path() const { return mount_; }

 private:
  fs::path base_;
  fs::path mount_;
  bool mounted_ = false;
  std::string why_;
};

// A working directory laid out inside dir (the temporary folder is where Workdir makes its own).
std::unique_ptr<support::Workdir> workdir_in(const fs::path& dir) {
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  auto made = std::make_unique<support::Workdir>(settings);
  if (before != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  return made;
}

// The dumps of the emulated card's acquisitions 1 to 3 with the settings, made once.
const std::string& saved_dump(int acquisition) {
  static const std::vector<std::string> dumps = [] {
    std::vector<std::string> made;
    support::Workdir card(settings);
    for (int i = 0; i < dumps_per_run; ++i) {
      card.acquire();
      made.push_back(card.dump_text());
    }
    return made;
  }();
  return dumps.at(static_cast<std::size_t>(acquisition - 1));
}

// The dense frames that a raw tolerant recorder writes from the saved dump of acquisition.
std::string frames_of(const support::Workdir& dir, int acquisition) {
  const std::string name = "saved" + std::to_string(acquisition) + ".dro";
  return support::encode(support::decode_dump(dir.at(name)).frames, support::Encoding::dense);
}

// Frames of out that equal an earlier frame of out.
int repeated_frames(std::string_view out) {
  std::set<std::string_view> seen;
  int repeated = 0;
  for (std::size_t at = 0; at + dense_frame <= out.size(); at += dense_frame)
    if (!seen.insert(out.substr(at, dense_frame)).second) ++repeated;
  return repeated;
}

const std::string receive_line = "\"./rorc_receive -k kvz.dro\"";

class StaleDump : public ::testing::TestWithParam<std::tuple<Clock, Card>> {};

TEST_P(StaleDump, EveryNewDumpIsReadOnceAndNoOldOneAgain) {
  const auto [clock, card] = GetParam();
  std::unique_ptr<WholeSecondDisk> disk;
  if (clock == Clock::whole_second) {
    disk = std::make_unique<WholeSecondDisk>();
    if (!disk->skip().empty()) GTEST_SKIP() << "no whole-second file system: " << disk->skip();
  }
  const auto dir =
      clock == Clock::whole_second ? workdir_in(disk->path()) : std::make_unique<support::Workdir>(settings);
  for (int a = 1; a <= dumps_per_run; ++a) dir->write("saved" + std::to_string(a) + ".dro", saved_dump(a));
  // What the utility does to the time of the dump it wrote.
  const std::string stamp = clock == Clock::future ? "touch -d '+1 hour' kvz.dro\n" : "";
  const std::string counter = "n=$(cat calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > calls\n";
  std::string expected;
  int status = 0;
  std::string err;
  switch (card) {
    case Card::once_then_nothing:
      dir->utility("rorc_receive",
                   "#!/bin/sh\n" + counter + "[ $n -eq 1 ] || exit 0\ncat saved1.dro > kvz.dro\n" + stamp);
      expected = frames_of(*dir, 1);
      status = 1;
      err = "grab_plain_tagged_dense: " + receive_line + " wrote no kvz.dro\n";
      break;
    case Card::replays_with_cp_p:
      // The saved dumps carry old times (or future ones), which cp -p hands on to kvz.dro.
      {
        // One touch: the three carry the very same time.
        const std::string when = clock == Clock::future ? "+1 hour" : "-1 day";
        ASSERT_EQ(std::system(("cd '" + dir->path().string() + "' && touch -d '" + when +
                               "' saved1.dro saved2.dro saved3.dro")
                                  .c_str()),
                  0);
      }
      dir->utility("rorc_receive",
                   "#!/bin/sh\n" + counter + "cp -p saved$(( (n - 1) % 3 + 1 )).dro kvz.dro\n");
      expected = frames_of(*dir, 1) + frames_of(*dir, 2) + frames_of(*dir, 3);
      break;
    case Card::same_bytes:
      dir->utility("rorc_receive", "#!/bin/sh\ncat saved1.dro > kvz.dro\n" + stamp);
      expected = frames_of(*dir, 1) + frames_of(*dir, 1) + frames_of(*dir, 1);
      break;
    case Card::fifo:
      // The writer runs on after the call, until the recorder has read the dump (or closed it).
      ASSERT_EQ(::mkfifo(dir->dump().c_str(), 0644), 0);
      dir->utility("rorc_receive", "#!/bin/sh\n" + counter + "cat saved$n.dro > kvz.dro 2>/dev/null &\n");
      expected = frames_of(*dir, 1) + frames_of(*dir, 2) + frames_of(*dir, 3);
      break;
    case Card::emulator:
      dir->utility("rorc_receive", "#!/bin/sh\n" + support::program_path("emulator/rorc_receive") +
                                       " \"$@\" || exit\n" + stamp);
      expected = frames_of(*dir, 1) + frames_of(*dir, 2) + frames_of(*dir, 3);
      break;
  }
  const support::Result r = dir->run("grab_plain_tagged_dense", {"r", count});
  const std::string out = dir->read("r_raw_d_30.bin");
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the frames are not those of the dumps, each read once";
  // For the record: dumps that differ never give a frame twice.
  const int twice = card == Card::same_bytes ? 0 : repeated_frames(out);
  EXPECT_EQ(twice, 0);
  std::cout << "[ figures  ] " << name_of(clock) << " " << name_of(card) << ": " << out.size() / dense_frame
            << " frames written, " << twice << " written twice\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StaleDump,
    ::testing::Combine(::testing::Values(Clock::nanosecond, Clock::whole_second, Clock::future),
                       ::testing::Values(Card::once_then_nothing, Card::replays_with_cp_p, Card::same_bytes,
                                         Card::fifo, Card::emulator)),
    [](const auto& case_info) {
      return std::string(name_of(std::get<0>(case_info.param))) + "_" + name_of(std::get<1>(case_info.param));
    });

}  // namespace
