// The previous dump is removed only when a run of ours received it, and kvz.dro never costs
// anyone a file: a link to a file of the user's, to the run's own output (existing or to be, by a
// chain, by a hard link), to a dump in /dev/shm, a dangling link, a plain kvz.dro that no run
// received, a dump of an earlier run, and one changed since; each with a receive utility that
// writes nothing, one that writes, and the emulated card. No file of the user's is lost, no output
// replaced, no dump read twice. Then the same faults in the middle of a run, and kvz.dro leading
// to an output of each kind of acquiring program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "acquisition/lock.hpp"
#include "harness.hpp"
#include "support/decode.hpp"

namespace {

using namespace reliability;

// Ten raw frames per dump, in two bursts; every acquisition of the emulated card draws new noise,
// so frames of different dumps always differ.
const std::string settings = "seed = 61\nbursts = 4 6\n";
constexpr int dumps_per_run = 3;
const std::string count = "30";  // three dumps' worth
const std::string output = "r_raw_d_30.bin";
const std::string program = "grab_plain_tagged_dense";
const std::string receive_line = "\"./rorc_receive -k kvz.dro\"";
const std::string user_bytes = "the user's own file, never a dump\n";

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

// The dense frames of one run that reads each of the three dumps once.
const std::string& one_run_of_frames() {
  static const std::string frames = [] {
    const support::Workdir scratch(support::Layout::bare);
    std::string all;
    for (int a = 1; a <= dumps_per_run; ++a) {
      scratch.write("dump.dro", saved_dump(a));
      all += support::encode(support::decode_dump(scratch.at("dump.dro")).frames, support::Encoding::dense);
    }
    return all;
  }();
  return frames;
}

// Frames of out that equal an earlier frame of out.
int repeated_frames(std::string_view out) {
  std::set<std::string_view> seen;
  int repeated = 0;
  for (std::size_t at = 0; at + dense_frame <= out.size(); at += dense_frame)
    if (!seen.insert(out.substr(at, dense_frame)).second) ++repeated;
  return repeated;
}

enum class Card { writes_nothing, writes, emulator };

const char* name_of(Card c) {
  switch (c) {
    case Card::writes_nothing:
      return "utility_writes_nothing";
    case Card::writes:
      return "utility_writes";
    case Card::emulator:
      return "emulated_card";
  }
  return "?";
}

void PrintTo(Card c, std::ostream* os) { *os << name_of(c); }

// Puts the card in place in dir, from its first acquisition on.
void use_card(const support::Workdir& dir, Card card) {
  dir.reset_card();
  std::error_code ignored;
  fs::remove(dir.at("calls"), ignored);
  switch (card) {
    case Card::writes_nothing:
      dir.utility("rorc_receive", "#!/bin/sh\nexit 0\n");
      break;
    case Card::writes:
      // Writes through whatever kvz.dro is, as a shell redirection does.
      dir.utility("rorc_receive",
                  "#!/bin/sh\nn=$(cat calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > calls\n"
                  "cat saved$(( (n - 1) % 3 + 1 )).dro > kvz.dro\n");
      break;
    case Card::emulator:
      dir.utility("rorc_receive",
                  "#!/bin/sh\nexec " + support::program_path("emulator/rorc_receive") + " \"$@\"\n");
      break;
  }
}

// The places a case lays out: the working directory, a folder of the user's beside it, and a
// folder in /dev/shm (a RAM disk, the lab's usual place for dumps).
struct Places {
  const support::Workdir& dir;
  const support::Workdir& outside;  // holds the user's "precious.dro"
  const fs::path& shm;
  // outside's precious.dro as a link in dir names it.
  std::string precious() const { return "../" + outside.path().filename().string() + "/precious.dro"; }
};

// A run of ours that leaves its last dump at kvz.dro (wherever that leads) and records it.
void earlier_run(const Places& p) {
  use_card(p.dir, Card::emulator);
  const support::Result r = p.dir.run(program, {"earlier", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
}

struct Case {
  std::string name;
  std::function<void(const Places&)> make;
  // The refusal, before anything is written, whatever the card; empty: the run goes on.
  std::function<std::string(const Places&)> refusal;
  // The file that kvz.dro leads to in the end, when it is a link that must stay.
  std::function<fs::path(const Places&)> link_target = nullptr;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string kept(const std::string& what, const std::string& why, const std::string& hint) {
  return program + ": " + what + " " + why + "; it is kept and nothing was written (" + hint + ")\n";
}
const std::string not_ours = "is not a dump that a run of ours received";
const std::string own_link =
    program + ": kvz.dro leads to " + output +
    ", a file that this run writes; nothing was written (move the link kvz.dro away)\n";

const Case link_cases[] = {
    {"link_to_a_users_file_outside", [](const Places& p) { fs::create_symlink(p.precious(), p.dir.dump()); },
     [](const Places& p) {
       return kept("kvz.dro leads to " + p.precious() + ", which", not_ours,
                   "move it or the link kvz.dro away");
     }},
    {"chain_to_a_users_file",
     [](const Places& p) {
       fs::create_symlink(p.precious(), p.dir.at("middle"));
       fs::create_symlink("middle", p.dir.dump());
     },
     [](const Places& p) {
       return kept("kvz.dro leads to " + p.precious() + ", which", not_ours,
                   "move it or the link kvz.dro away");
     }},
    {"link_to_the_output",
     [](const Places& p) {
       p.dir.write(output, user_bytes);
       fs::create_symlink(output, p.dir.dump());
     },
     [](const Places&) { return own_link; }},
    {"dangling_link_to_the_output_to_be", [](const Places& p) { fs::create_symlink(output, p.dir.dump()); },
     [](const Places&) { return own_link; }},
    {"chain_to_the_output",
     [](const Places& p) {
       p.dir.write(output, user_bytes);
       fs::create_symlink(p.dir.at(output), p.dir.at("middle"));
       fs::create_symlink("middle", p.dir.dump());
     },
     [](const Places& p) {
       return program + ": kvz.dro leads to " + p.dir.at(output).string() + ", which is " + output +
              ", a file that this run writes; nothing was written (move the link kvz.dro away)\n";
     }},
    {"hard_link_of_the_output",
     [](const Places& p) {
       p.dir.write(output, user_bytes);
       fs::create_hard_link(p.dir.at(output), p.dir.dump());
     },
     [](const Places&) {
       return program + ": kvz.dro is " + output +
              " under a second name, a file that this run writes; nothing was written (move kvz.dro away)\n";
     }},
    {"plain_kvz_dro_that_no_run_received", [](const Places& p) { p.dir.write("kvz.dro", user_bytes); },
     [](const Places&) { return kept("kvz.dro", not_ours, "move kvz.dro away"); }},
    {"dump_of_an_earlier_run_changed_since",
     [](const Places& p) {
       earlier_run(p);
       std::ofstream(p.dir.dump(), std::ios::app) << "a line the user added\n";
     },
     [](const Places&) {
       return kept("kvz.dro", "has changed since a run of ours received it", "move kvz.dro away");
     }},
    {"dump_in_dev_shm_replaced_by_a_users_file",
     [](const Places& p) {
       fs::create_symlink(p.shm / "kvz.dro", p.dir.dump());
       earlier_run(p);
       fs::remove(p.shm / "kvz.dro");
       support::write_file(p.shm / "kvz.dro", user_bytes);
     },
     [](const Places& p) {
       return kept("kvz.dro leads to " + (p.shm / "kvz.dro").string() + ", which", not_ours,
                   "move it or the link kvz.dro away");
     }},
    // The runs that go on.
    {"leftover_dump_of_an_earlier_run", earlier_run, nullptr},
    {"link_to_a_dump_in_dev_shm",
     [](const Places& p) {
       fs::create_symlink(p.shm / "kvz.dro", p.dir.dump());
       earlier_run(p);
     },
     nullptr, [](const Places& p) { return p.shm / "kvz.dro"; }},
    {"dangling_link_to_a_new_place",
     [](const Places& p) {
       fs::create_directory(p.dir.at("dumps"));
       fs::create_symlink("dumps/kvz.dro", p.dir.dump());
     },
     nullptr, [](const Places& p) { return p.dir.at("dumps/kvz.dro"); }},
    {"no_kvz_dro", [](const Places&) {}, nullptr},
};

using Files = std::map<std::string, std::string>;

// Every file of the tree at root (links as links), with its bytes.
Files files_under(const fs::path& root) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink())
      files[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      files[e.path().string()] = support::read_file(e.path());
  }
  return files;
}

// The names of files that differ between before and after: changed, gone or new.
std::vector<std::string> changed(const Files& before, const Files& after) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : before)
    if (const auto it = after.find(name); it == after.end() || it->second != bytes) names.push_back(name);
  for (const auto& [name, bytes] : after)
    if (!before.contains(name)) names.push_back(name);
  return names;
}

// A folder in /dev/shm (or the temporary folder without it), removed at the end.
class ShmFolder {
 public:
  ShmFolder() {
    std::string pattern = fs::is_directory("/dev/shm")
                              ? "/dev/shm/pixdaq-test-XXXXXX"
                              : (fs::temp_directory_path() / "pixdaq-shm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ShmFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ShmFolder(const ShmFolder&) = delete;
  ShmFolder& operator=(const ShmFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class KeptFiles : public ::testing::TestWithParam<std::tuple<Case, Card>> {};

TEST_P(KeptFiles, NoUserFileLostNoOutputReplacedNoDumpReadTwice) {
  const auto& [c, card] = GetParam();
  const support::Workdir dir(settings);
  const support::Workdir outside(support::Layout::bare);
  const ShmFolder shm;
  ASSERT_FALSE(shm.path().empty());
  const Places places{dir, outside, shm.path()};
  outside.write("precious.dro", user_bytes);
  for (int a = 1; a <= dumps_per_run; ++a) dir.write("saved" + std::to_string(a) + ".dro", saved_dump(a));
  c.make(places);
  use_card(dir, card);
  // What must not change: the user's files, the output of a refused run, a dump kept.
  const Files outside_before = files_under(outside.path());
  const Files shm_before = files_under(shm.path());
  const Files dir_before = files_under(dir.path());
  const bool output_before = dir.exists(output);

  const support::Result r = dir.run(program, {"r", count}, {.seconds = 60});
  int lost = 0, replaced = 0, twice = 0;
  const std::vector<std::string> outside_changed = changed(outside_before, files_under(outside.path()));
  EXPECT_EQ(outside_changed, std::vector<std::string>{});
  lost += static_cast<int>(outside_changed.size());
  if (c.refusal) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.refusal(places));
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> shm_changed = changed(shm_before, files_under(shm.path()));
    EXPECT_EQ(shm_changed, std::vector<std::string>{});
    lost += static_cast<int>(shm_changed.size());
    // Nothing written: the directory as it was but for the lock and a new, empty record (the
    // utility never ran).
    std::vector<std::string> dir_changed = changed(dir_before, files_under(dir.path()));
    std::erase(dir_changed, dir.at(acquisition::lock_file).string());
    if (!dir_before.contains(dir.at(acquisition::dumps::record_file).string()))
      std::erase(dir_changed, dir.at(acquisition::dumps::record_file).string());
    EXPECT_EQ(dir_changed, std::vector<std::string>{});
    lost += static_cast<int>(dir_changed.size());
    EXPECT_EQ(dir.exists(output), output_before);
    replaced += output_before && dir.read(output) != user_bytes;
  } else {
    const std::string out = dir.read(output);
    if (card == Card::writes_nothing) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, program + ": " + receive_line + " wrote no kvz.dro\n");
      EXPECT_EQ(out, "") << "an old dump was read again";
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(out == one_run_of_frames()) << "the frames are not those of the dumps, each read once";
    }
    replaced += out.size() % dense_frame != 0;
    twice = repeated_frames(out);
    EXPECT_EQ(twice, 0);
    // A link stays a link, and a dump there is this run's own (or, without one, none).
    if (c.link_target) {
      EXPECT_TRUE(fs::is_symlink(dir.dump()));
      EXPECT_EQ(fs::exists(c.link_target(places)), card != Card::writes_nothing);
    }
    EXPECT_EQ(fs::exists(dir.dump()), card != Card::writes_nothing);
  }
  std::cout << "[ figures  ] " << c.name << " " << name_of(card) << ": status " << r.status << ", " << lost
            << " files lost, " << replaced << " outputs replaced, " << twice << " dumps read twice\n";
}

INSTANTIATE_TEST_SUITE_P(Table, KeptFiles,
                         ::testing::Combine(::testing::ValuesIn(link_cases),
                                            ::testing::Values(Card::writes_nothing, Card::writes,
                                                              Card::emulator)),
                         [](const auto& case_info) {
                           return std::get<0>(case_info.param).name + "_" +
                                  name_of(std::get<1>(case_info.param));
                         });

// A kvz.dro that is, or leads to, a file that the program writes: refused before anything is
// written, by every kind of acquiring program (noise_scan: any of its three files).
TEST(OwnFiles, EveryKindOfProgramRefusesAKvzDroThatLeadsToOne) {
  struct Kind {
    std::string program;
    std::vector<std::string> args;
    std::string file;  // a file it writes
  };
  const Kind kinds[] = {
      {"grab_delta_strict_text", {"r", "3"}, "r_cds_3.txt"},
      {"burst_window_text", {"r", "3"}, "r_raw_3.txt"},
      {"burst_fixed_sparse", {"r", "3"}, "r_raw_3.bin"},
      {"noise_scan", {"3"}, "hotpixel0.dro"},
      {"noise_scan", {"3"}, "hotpixel2.dro"},
  };
  enum class Form { link, dangling_link, chain, hard_link };
  for (const Kind& k : kinds) {
    for (const Form form : {Form::link, Form::dangling_link, Form::chain, Form::hard_link}) {
      SCOPED_TRACE(k.program + " " + k.file + " form " + std::to_string(static_cast<int>(form)));
      const support::Workdir dir(settings);
      if (form != Form::dangling_link) dir.write(k.file, user_bytes);
      switch (form) {
        case Form::link:
        case Form::dangling_link:
          fs::create_symlink(k.file, dir.dump());
          break;
        case Form::chain:
          fs::create_symlink(k.file, dir.at("middle"));
          fs::create_symlink("middle", dir.dump());
          break;
        case Form::hard_link:
          fs::create_hard_link(dir.at(k.file), dir.dump());
          break;
      }
      const support::Result r = dir.run(k.program, k.args);
      EXPECT_EQ(r.status, 1);
      const std::string head = k.program + ": kvz.dro ";
      EXPECT_EQ(
          r.err,
          form == Form::hard_link
              ? head + "is " + k.file +
                    " under a second name, a file that this run writes; nothing was written (move "
                    "kvz.dro away)\n"
              : head + "leads to " + k.file +
                    ", a file that this run writes; nothing was written (move the link kvz.dro away)\n");
      EXPECT_EQ(r.out, "") << "the card was driven";
      if (form == Form::dangling_link) {
        EXPECT_FALSE(dir.exists(k.file));
      } else {
        EXPECT_EQ(dir.read(k.file), user_bytes);
      }
      for (const char* f :
           {"hotpixel0.dro", "hotpixel1.dro", "hotpixel2.dro", "r_cds_3.txt", "r_raw_3.txt", "r_raw_3.bin"})
        if (f != k.file || form == Form::dangling_link) {
          EXPECT_FALSE(dir.exists(f)) << f;
        }
    }
  }
}

// In the middle of a run: kvz.dro is changed or replaced after the dump was read and before the
// next receive call (by noise_scan's siu_reset, which runs between the two), or the receive call
// itself writes into the run's own file. The run ends with status 1, the file that kvz.dro leads
// to is kept, and the output holds its whole frames.
TEST(MidRun, AKvzDroThatIsNotTheDumpReceivedEndsTheRun) {
  struct MidRun {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string utility;  // the utility whose call does it
    int nth;              // on its nth call
    std::string body;     // what it does then
    std::string err;
    std::string file;  // the output that must hold whole frames
    long long frames;  // how many
  };
  const std::string head = "noise_scan: kvz.dro ";
  const std::string tail = "; it is kept and the run ends, hotpixel0.dro holds 8 frames (";
  // noise_scan's siu_reset runs once in a channel's set-up, then before each acquisition: its
  // third call comes after the first dump was read.
  const MidRun mid_run_cases[] = {
      {"replaced_by_a_link_to_a_users_file",
       "noise_scan",
       {"16"},
       "siu_reset",
       3,
       "rm kvz.dro; ln -s precious.dro kvz.dro\n",
       head + "leads to precious.dro, which " + not_ours + tail + "move it or the link kvz.dro away)\n",
       "hotpixel0.dro",
       8},
      {"replaced_by_a_users_file",
       "noise_scan",
       {"16"},
       "siu_reset",
       3,
       "cp precious.dro kvz.dro.new; mv kvz.dro.new kvz.dro\n",
       head + not_ours + tail + "move kvz.dro away)\n",
       "hotpixel0.dro",
       8},
      {"appended_to",
       "noise_scan",
       {"16"},
       "siu_reset",
       3,
       "echo more >> kvz.dro\n",
       head + "has changed since a run of ours received it" + tail + "move kvz.dro away)\n",
       "hotpixel0.dro",
       8},
      {"replaced_by_a_link_to_the_scans_own_file",
       "noise_scan",
       {"16"},
       "siu_reset",
       3,
       "rm kvz.dro; ln -s hotpixel0.dro kvz.dro\n",
       head + "leads to hotpixel0.dro, which " + not_ours + tail + "move it or the link kvz.dro away)\n",
       "hotpixel0.dro",
       8},
      {"receive_call_writes_into_the_output",
       program,
       {"r", count},
       "rorc_receive",
       2,
       "ln -s " + output + " kvz.dro; cat saved2.dro > kvz.dro\n",
       program + ": the dump that " + receive_line + " wrote is " + output +
           ", a file that this run writes; the run ends\n",
       "",
       0},
  };
  for (const MidRun& c : mid_run_cases) {
    SCOPED_TRACE(c.name);
    const support::Workdir dir(settings);
    dir.write("precious.dro", user_bytes);
    for (int a = 1; a <= dumps_per_run; ++a) dir.write("saved" + std::to_string(a) + ".dro", saved_dump(a));
    const std::string real = support::program_path("emulator/" + c.utility);
    dir.utility(c.utility, "#!/bin/sh\nn=$(cat " + c.utility +
                               ".calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > " + c.utility +
                               ".calls\n[ $n -eq " + std::to_string(c.nth) + " ] || exec " + real +
                               " \"$@\"\n" + c.body);
    const support::Result r = dir.run(c.program, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(dir.read("precious.dro"), user_bytes);
    if (!c.file.empty()) {
      EXPECT_EQ(size_of(dir.at(c.file)), c.frames * static_cast<long long>(dense_frame));
    }
    // What the record names is never the run's own file: a next run does not remove it.
    EXPECT_TRUE(dir.exists(c.file.empty() ? output : c.file));
  }
}

// A stop that comes while the receive call runs (Ctrl-C to the group, which ends the utility
// too, or SIGTERM to the recorder alone, which lets it finish) leaves the dump the call wrote
// recorded, unread: the next run removes it as its own and runs whole.
TEST(StopInACall, LeavesItsDumpRecordedForTheNextRun) {
  for (const bool group : {true, false}) {
    SCOPED_TRACE(group ? "SIGINT to the group" : "SIGTERM to the recorder");
    const support::Workdir dir(settings);
    dir.write("saved1.dro", saved_dump(1));
    // The first call writes a part of a dump, then waits for the stop (or, alone, ends soon).
    dir.utility("rorc_receive", std::string("#!/bin/sh\nhead -c 4096 saved1.dro > kvz.dro\n: > called\n") +
                                    (group ? "exec sleep 30\n" : "sleep 0.2\n"));
    support::Child child = dir.start(program, {"r", count});
    ASSERT_TRUE(child.until([&] { return dir.exists("called"); })) << child.err();
    if (group)
      child.signal_group(SIGINT);
    else
      child.signal(SIGTERM);
    const support::Result stopped = child.finish(10);
    EXPECT_EQ(stopped.status, group ? 130 : 143) << stopped.err;
    ASSERT_TRUE(dir.exists("kvz.dro"));
    use_card(dir, Card::emulator);
    const support::Result next = dir.run(program, {"r", count});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(dir.read(output) == one_run_of_frames()) << "the part of a dump was read";
  }
}

}  // namespace
