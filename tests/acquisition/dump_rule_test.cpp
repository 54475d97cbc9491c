// The rule on the previous dump: only the dump that a run of ours received, unchanged, is
// removed (through links, the file at the end of the chain); the record of it survives the
// program and a record cut short counts as none; a dump's name that leads to a file of the run
// is found, link chains, dangling links and hard links included.
#include "acquisition/dump_rule.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/workdir.hpp"

namespace {

namespace dumps = acquisition::dumps;
namespace fs = std::filesystem;
using dumps::Previous;

// The place that end (relative to dir, or absolute) names.
fs::path place(const support::Workdir& dir, const char* end) { return (dir.path() / end).lexically_normal(); }

// Runs body in dir as the working directory, as the programs run.
void inside(const support::Workdir& dir, const std::function<void()>& body) {
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  body();
  fs::current_path(before);
}

// The identity of what stands at name (followed through links), when it is there.
std::optional<dumps::Identity> identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return dumps::Identity::of(st);
}

// What clear() does to each kind of file at the dump's name, when the record names it and when
// it names nothing: a regular file goes only when received (through a link, the file it leads
// to, and the link stays); a FIFO, a directory or a device stays either way.
TEST(DumpRule, ClearRemovesOnlyTheDumpReceived) {
  struct Case {
    const char* name;
    std::function<void(const support::Workdir&)> make;
    Previous received;   // the result when the record names what stands there
    Previous unknown;    // the result with no record
    bool name_stays;     // something still stands at the dump's name after a removal
    const char* target;  // a file the name leads to: gone after a removal, kept otherwise; or nullptr
  };
  const Case cases[] = {
      {"nothing", [](const support::Workdir&) {}, Previous::none, Previous::none, false, nullptr},
      {"regular file", [](const support::Workdir& d) { d.write("kvz.dro", "old"); }, Previous::removed,
       Previous::foreign, false, nullptr},
      {"empty file", [](const support::Workdir& d) { d.write("kvz.dro", ""); }, Previous::removed,
       Previous::foreign, false, nullptr},
      {"read-only file",
       [](const support::Workdir& d) {
         d.write("kvz.dro", "old");
         fs::permissions(d.dump(), fs::perms::owner_read);
       },
       Previous::removed, Previous::foreign, false, nullptr},
      {"hard link of another file",
       [](const support::Workdir& d) {
         d.write("mine.dro", "old");
         fs::create_hard_link(d.at("mine.dro"), d.dump());
       },
       Previous::removed, Previous::foreign, false, nullptr},
      {"link to a file on another disk",
       [](const support::Workdir& d) {
         fs::create_directories(d.at("disk/dumps"));
         d.write("disk/dumps/kvz.dro", "old");
         fs::create_symlink("disk/dumps/kvz.dro", d.dump());
       },
       Previous::removed, Previous::foreign, true, "disk/dumps/kvz.dro"},
      {"link to a link to a file",
       [](const support::Workdir& d) {
         d.write("real.dro", "old");
         fs::create_symlink(d.at("real.dro"), d.at("middle"));
         fs::create_symlink("middle", d.dump());
       },
       Previous::removed, Previous::foreign, true, "real.dro"},
      // A relative target is taken from the folder of the link that holds it.
      {"link to a link in another folder",
       [](const support::Workdir& d) {
         fs::create_directories(d.at("a/b"));
         d.write("a/real.dro", "old");
         fs::create_symlink("../real.dro", d.at("a/b/middle"));
         fs::create_symlink("a/b/middle", d.dump());
       },
       Previous::removed, Previous::foreign, true, "a/real.dro"},
      {"link that leads nowhere",
       [](const support::Workdir& d) { fs::create_symlink("gone/kvz.dro", d.dump()); }, Previous::none,
       Previous::none, true, nullptr},
      {"fifo", [](const support::Workdir& d) { ASSERT_EQ(::mkfifo(d.dump().c_str(), 0644), 0); },
       Previous::fifo, Previous::fifo, true, nullptr},
      {"directory", [](const support::Workdir& d) { fs::create_directory(d.dump()); }, Previous::other,
       Previous::other, true, nullptr},
      {"link to /dev/zero", [](const support::Workdir& d) { fs::create_symlink("/dev/zero", d.dump()); },
       Previous::other, Previous::other, true, nullptr},
      // A file that cannot be removed, whoever we are: the kernel's own.
      {"link to /proc/version",
       [](const support::Workdir& d) { fs::create_symlink("/proc/version", d.dump()); }, Previous::failed,
       Previous::foreign, true, nullptr},
  };
  for (const Case& c : cases) {
    for (const bool recorded : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (recorded ? ", received" : ", not received"));
      const support::Workdir dir{support::Layout::bare};
      c.make(dir);
      const std::optional<dumps::Identity> id = identity(dir.dump());
      const std::string before = c.target != nullptr ? dir.read(c.target) : "";
      Previous result{};
      char end[PATH_MAX];
      inside(dir, [&] { result = dumps::clear("kvz.dro", recorded && id ? &*id : nullptr, end); });
      const Previous expected = recorded ? c.received : c.unknown;
      EXPECT_EQ(result, expected);
      if (expected == Previous::removed) {
        EXPECT_EQ(dir.exists("kvz.dro"), c.name_stays);
        if (c.target != nullptr) {
          EXPECT_FALSE(fs::exists(dir.at(c.target)));
          EXPECT_TRUE(fs::is_symlink(dir.dump()));
          EXPECT_EQ(place(dir, end), dir.at(c.target));
        }
      } else if (expected == Previous::foreign) {
        EXPECT_TRUE(dir.exists("kvz.dro"));
        if (c.target != nullptr) {
          EXPECT_EQ(dir.read(c.target), before);
          EXPECT_EQ(place(dir, end), dir.at(c.target));
        }
      }
    }
  }
}

// A dump received and then changed in any way the record holds is kept, and so is another file
// at the same place.
TEST(DumpRule, ClearKeepsADumpChangedSinceOrReplaced) {
  struct Case {
    const char* name;
    std::function<void(const support::Workdir&)> change;
    Previous result;
  };
  const Case cases[] = {
      {"appended", [](const support::Workdir& d) { d.write("kvz.dro", "old and more"); }, Previous::changed},
      {"rewritten, same size", [](const support::Workdir& d) { d.write("kvz.dro", "new"); },
       Previous::changed},
      {"mode changed", [](const support::Workdir& d) { fs::permissions(d.dump(), fs::perms::owner_read); },
       Previous::changed},
      {"replaced by another file",
       [](const support::Workdir& d) {
         d.write("other", "old");
         fs::rename(d.at("other"), d.dump());
       },
       Previous::foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const support::Workdir dir{support::Layout::bare};
    dir.write("kvz.dro", "old");
    const std::optional<dumps::Identity> id = identity(dir.dump());
    ASSERT_TRUE(id);
    // Every change lands on a later clock tick than the record, whatever the stamps' grain.
    struct timespec past[2] = {{1, 0}, {1, 0}};
    ::utimensat(AT_FDCWD, dir.dump().c_str(), past, 0);
    const std::optional<dumps::Identity> aged = identity(dir.dump());
    c.change(dir);
    const std::string after = dir.read("kvz.dro");
    Previous result{};
    char end[PATH_MAX];
    inside(dir, [&] { result = dumps::clear("kvz.dro", &*aged, end); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dir.read("kvz.dro"), after);
  }
}

// clear() runs in the working directory of the program, with the relative name.
TEST(DumpRule, ClearTakesARelativeName) {
  const support::Workdir dir{support::Layout::bare};
  dir.write("kvz.dro", "old");
  const std::optional<dumps::Identity> id = identity(dir.dump());
  Previous result{};
  char end[PATH_MAX];
  inside(dir, [&] { result = dumps::clear("kvz.dro", &*id, end); });
  EXPECT_EQ(result, Previous::removed);
  EXPECT_FALSE(dir.exists("kvz.dro"));
}

// The record outlives the program that wrote it; a record that is cut or garbled names nothing; a record that
// cannot be written is still read.
TEST(DumpRule, RecordSurvivesTheProgramAndOnlyWhole) {
  const support::Workdir dir{support::Layout::bare};
  dir.write("kvz.dro", "a dump");
  struct stat st {};
  ASSERT_EQ(::stat(dir.dump().c_str(), &st), 0);
  inside(dir, [&] {
    dumps::Record first;
    ASSERT_TRUE(first.open());
    EXPECT_EQ(first.received(), nullptr);
    first.received(st);
  });
  const std::string whole = dir.read(dumps::record_file);
  inside(dir, [&] {
    dumps::Record next;
    ASSERT_TRUE(next.open());
    ASSERT_NE(next.received(), nullptr);
    EXPECT_EQ(*next.received(), dumps::Identity::of(st));
    next.clear();
  });
  inside(dir, [&] {
    dumps::Record after_clear;
    ASSERT_TRUE(after_clear.open());
    EXPECT_EQ(after_clear.received(), nullptr);
  });
  std::string garbled = whole;
  garbled[40] = garbled[40] == '1' ? '2' : '1';
  for (const std::string& bad :
       {whole.substr(0, whole.size() - 1), whole.substr(0, 60), garbled, std::string(whole.size(), '\0')}) {
    SCOPED_TRACE(bad.substr(0, 60));
    dir.write(dumps::record_file, bad);
    inside(dir, [&] {
      dumps::Record r;
      ASSERT_TRUE(r.open());
      EXPECT_EQ(r.received(), nullptr);
    });
  }
  // A record that is a link is not followed, neither read nor written.
  dir.write("elsewhere", whole);
  fs::remove(dir.at(dumps::record_file));
  fs::create_symlink("elsewhere", dir.at(dumps::record_file));
  inside(dir, [&] {
    dumps::Record r;
    EXPECT_FALSE(r.open());
    EXPECT_EQ(r.received(), nullptr);
    r.received(st);
  });
  EXPECT_EQ(dir.read("elsewhere"), whole);
}

// Whether writing the dump writes a file of the run, for each way the names can meet.
TEST(DumpRule, ClashFindsTheRunsOwnFileBehindEveryName) {
  struct Case {
    const char* name;
    std::function<void(const support::Workdir&)> make;
    dumps::Clash clash;
    const char* leads_to;  // the end of the dump's chain
  };
  const auto output = [](const support::Workdir& d) { d.write("r_raw_d_3.bin", "frames"); };
  const Case cases[] = {
      {"apart", [&](const support::Workdir& d) { output(d), d.write("kvz.dro", "dump"); }, dumps::Clash::none,
       "kvz.dro"},
      {"no dump, no output", [](const support::Workdir&) {}, dumps::Clash::none, "kvz.dro"},
      {"link to the output",
       [&](const support::Workdir& d) { output(d), fs::create_symlink("r_raw_d_3.bin", d.dump()); },
       dumps::Clash::link, "r_raw_d_3.bin"},
      {"dangling link to the output to be",
       [](const support::Workdir& d) { fs::create_symlink("r_raw_d_3.bin", d.dump()); }, dumps::Clash::link,
       "r_raw_d_3.bin"},
      {"dangling link by an absolute path",
       [](const support::Workdir& d) { fs::create_symlink(d.at("r_raw_d_3.bin"), d.dump()); },
       dumps::Clash::link, nullptr},
      {"dangling link through a folder and back",
       [](const support::Workdir& d) {
         fs::create_directory(d.at("sub"));
         fs::create_symlink("sub/../r_raw_d_3.bin", d.dump());
       },
       dumps::Clash::link, "sub/../r_raw_d_3.bin"},
      {"chain to the output",
       [&](const support::Workdir& d) {
         output(d);
         fs::create_symlink("r_raw_d_3.bin", d.at("middle"));
         fs::create_symlink("middle", d.dump());
       },
       dumps::Clash::link, "r_raw_d_3.bin"},
      {"hard link of the output",
       [&](const support::Workdir& d) { output(d), fs::create_hard_link(d.at("r_raw_d_3.bin"), d.dump()); },
       dumps::Clash::same, "kvz.dro"},
      {"the output a link to the dump",
       [](const support::Workdir& d) {
         d.write("kvz.dro", "dump");
         fs::create_symlink("kvz.dro", d.at("r_raw_d_3.bin"));
       },
       dumps::Clash::same, "kvz.dro"},
      {"the output a dangling link to the dump",
       [](const support::Workdir& d) { fs::create_symlink("kvz.dro", d.at("r_raw_d_3.bin")); },
       dumps::Clash::same, "kvz.dro"},
      {"dangling link elsewhere",
       [](const support::Workdir& d) { fs::create_symlink("dumps/kvz.dro", d.dump()); }, dumps::Clash::none,
       "dumps/kvz.dro"},
      {"link loop",
       [](const support::Workdir& d) {
         fs::create_symlink("b", d.at("a"));
         fs::create_symlink("a", d.at("b"));
         fs::create_symlink("a", d.dump());
       },
       dumps::Clash::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const support::Workdir dir{support::Layout::bare};
    c.make(dir);
    std::string leads_to;
    dumps::Clash clash{};
    inside(dir, [&] { clash = dumps::clash("kvz.dro", "r_raw_d_3.bin", leads_to); });
    EXPECT_EQ(clash, c.clash);
    if (c.leads_to != nullptr) {
      EXPECT_EQ(leads_to, c.leads_to);
    }
  }
}

}  // namespace
