// Run summaries: the thresholds of watch.conf, the summary as the catalogue keeps it, and the
// summaries daq_run makes of the files it wrote and of files outside the catalogue, checked
// against numpy's reading of the files (check_summary.py): planted pedestals, noisy, hot and dead
// pixels, a run on the emulated card with the trigger tag, and a noise rise of 20 % against a
// reference run.
#include "analysis/summary.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "analysis/watch_config.hpp"
#include "catalogue/catalogue.hpp"
#include "support/workdir.hpp"

namespace {

using analysis::WatchConfig;
using Json = nlohmann::json;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(WatchConfig, KeysAreReadAndEveryFaultIsToldByLine) {
  WatchConfig c;
  std::string error;
  ASSERT_TRUE(
      analysis::parse_watch_config("# comment\n noise_ratio_warn = 1.05 # tighter\r\n\nhit_k=4\n"
                                   "noise_channel = 2\nrate_min = 500\n",
                                   "watch.conf", c, error))
      << error;
  EXPECT_EQ(c.noise_ratio_warn, 1.05);
  EXPECT_EQ(c.hit_k, 4);
  EXPECT_EQ(c.noise_channel, 2);
  EXPECT_EQ(c.rate_min, 500);
  EXPECT_EQ(c.noise_ratio_bad, 1.2);  // the rest at its default

  // The file of defaults reads back as the defaults.
  WatchConfig back;
  back.hit_k = 8;
  ASSERT_TRUE(analysis::parse_watch_config(analysis::default_watch_config_text(), "watch.conf", back, error));
  EXPECT_EQ(back.hit_k, WatchConfig{}.hit_k);
  EXPECT_EQ(back.stall_seconds, WatchConfig{}.stall_seconds);
  EXPECT_FALSE(back.noise_channel);

  const struct {
    const char* text;
    const char* error;
  } faults[] = {
      {"hit_k = 5\nnosie_ratio_warn = 1.1\n", "watch.conf:2: unknown key 'nosie_ratio_warn'"},
      {"rate_min 5\n", "watch.conf:1: 'rate_min 5' is not KEY = VALUE"},
      {"hit_k = 5\nhit_k = 4\n", "watch.conf:2: key 'hit_k' set again (first on line 1)"},
      {"hit_k = 7\n", "watch.conf:1: key 'hit_k': '7' is none of 3, 4, 5, 6, 8, 10"},
      {"noise_ratio_warn = 1.1x\n", "watch.conf:1: key 'noise_ratio_warn': '1.1x' is not a number"},
      {"noise_ratio_warn = nan\n", "watch.conf:1: key 'noise_ratio_warn': 'nan' is not a number"},
      {"hot_pixels_warn = 0\n", "watch.conf:1: key 'hot_pixels_warn': '0' is out of range (1 to 84480)"},
      {"noise_channel = 3\n", "watch.conf:1: key 'noise_channel': '3' is none of auto, 0, 1, 2"},
      {"\n\nnoise_ratio_bad = 1.05\n", "watch.conf:3: key 'noise_ratio_bad' is below 'noise_ratio_warn'"},
      {"dead_factor =\n", "watch.conf:1: key 'dead_factor': '' is not a number"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.text);
    WatchConfig untouched;
    untouched.hit_k = 8;
    EXPECT_FALSE(analysis::parse_watch_config(f.text, "watch.conf", untouched, error));
    EXPECT_EQ(error, f.error);
    EXPECT_EQ(untouched.hit_k, 8);
  }
}

TEST(WatchConfig, AMissingFileIsTheDefaultsAndAnUnreadableOneAnError) {
  support::Workdir dir(support::Layout::bare);
  WatchConfig c;
  c.hit_k = 8;
  std::string error;
  EXPECT_TRUE(analysis::load_watch_config(dir.at("watch.conf"), c, error));
  EXPECT_EQ(c.hit_k, 5);
  std::filesystem::create_directory(dir.at("watch.conf"));
  EXPECT_FALSE(analysis::load_watch_config(dir.at("watch.conf"), c, error));
  EXPECT_TRUE(has(error, "watch.conf: cannot read: Is a directory")) << error;
  std::filesystem::remove(dir.at("watch.conf"));
  std::filesystem::create_symlink("nowhere", dir.at("watch.conf"));
  EXPECT_FALSE(analysis::load_watch_config(dir.at("watch.conf"), c, error));
  EXPECT_TRUE(has(error, "No such file")) << error;
}

// A summary of planted physics through the catalogue's form and back: its figures whole, its
// maps within their steps; text or a block that is no summary's refused.
TEST(SummaryForm, RoundTripsThroughTheCataloguesForm) {
  analysis::FramePhysics p(formats::Kind::dense, analysis::SampleRule::raw);
  std::vector<std::int32_t> frame(formats::frame_samples);
  for (int n = 0; n < 40; ++n) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const auto k = static_cast<int>(i);
      frame[i] = 900 + k % 300 + (n + k) % 5 - 2 + (k == 4000 ? (n % 2) * 200 : 0);
    }
    p.add(frame);
  }
  const analysis::Summary s = analysis::summarise(p, "plant_raw_d_40.bin", WatchConfig{});
  EXPECT_EQ(s.key, "dense/raw");
  EXPECT_EQ(s.frames.count, 40);
  ASSERT_EQ(s.hot.size(), 1u);
  EXPECT_EQ(s.hot[0], 4004);  // slot 4000 holds pixel 4004
  const std::string figures = analysis::figures_json(s), maps = analysis::pack_maps(s);
  EXPECT_LT(maps.size(), 400u * 1024);
  std::string why;
  const std::optional<analysis::Summary> back = analysis::summary_from(figures, maps, why);
  ASSERT_TRUE(back) << why;
  // The same figures (how the maps are packed follows from the maps as they came back).
  Json now = Json::parse(analysis::figures_json(*back)), was = Json::parse(figures);
  now.erase("maps");
  was.erase("maps");
  EXPECT_TRUE(now == was);
  ASSERT_EQ(back->pedestal_map.size(), s.pedestal_map.size());
  double worst_pedestal = 0, worst_noise = 0;
  for (std::size_t px = 0; px < s.pedestal_map.size(); ++px) {
    worst_pedestal = std::max<double>(worst_pedestal, std::abs(back->pedestal_map[px] - s.pedestal_map[px]));
    worst_noise = std::max<double>(worst_noise, std::abs(back->noise_map[px] - s.noise_map[px]));
  }
  EXPECT_LE(worst_pedestal, 1.0 / 64 + 1e-6);
  EXPECT_LT(worst_noise, 0.01);
  EXPECT_EQ(back->occupancy_map, s.occupancy_map);

  EXPECT_FALSE(analysis::summary_from("[1, 2]", "", why));
  EXPECT_FALSE(analysis::summary_from(R"({"kind": "sock"})", "", why));
  EXPECT_FALSE(analysis::summary_from(figures, "PXM1 garbage", why));
  EXPECT_EQ(why, "its maps do not inflate to a summary's");
  EXPECT_FALSE(analysis::summary_from(figures, maps.substr(0, maps.size() / 2), why));
  EXPECT_FALSE(analysis::summary_from(R"({"kind": "dense", "tags": ["a", "b", "c", "d"]})", "", why));
}

// The Python with numpy (Debian's, not a pyenv's that may come first on PATH), or empty.
const std::string& python() {
  static const std::string found = [] {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      const support::Result r = support::run_in(std::filesystem::temp_directory_path(),
                                                {"/usr/bin/env", candidate, "-c", "import numpy"});
      if (r.status == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return found;
}
#define NEEDS_NUMPY() \
  if (python().empty()) GTEST_SKIP() << "no python3 with numpy (Debian's python3-numpy): not checked"

// Checks the summary of file in JSON (as daq_run --summarize --json prints it) with numpy.
void check_with_numpy(const support::Workdir& dir, const std::string& file, const std::string& json,
                      const std::string& reference = "") {
  dir.write("summary.json", json);
  std::vector<std::string> argv = {"/usr/bin/env", python(), PIXDAQ_SUMMARY_CHECK,
                                   "check",        file,     "summary.json"};
  if (!reference.empty()) argv.push_back(reference);
  const support::Result r = dir.command(argv, {.seconds = 120});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Summaries, OfAFileOutsideTheCatalogueAgreeWithNumpy) {
  NEEDS_NUMPY();
  support::Workdir dir(support::Layout::bare);
  const support::Result planted =
      dir.command({"/usr/bin/env", python(), PIXDAQ_SUMMARY_CHECK, "plant", "plant_raw_d_120.bin", "120"});
  ASSERT_EQ(planted.status, 0) << planted.err;
  const support::Result r = dir.run("daq_run", {"--summarize", "plant_raw_d_120.bin", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  check_with_numpy(dir, "plant_raw_d_120.bin", r.out);
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["hot"]["pixels"], Json::parse("[5, 777, 40000, 84479]"));
  EXPECT_EQ(j["dead"]["pixels"], Json::parse("[123, 50001]"));
  EXPECT_FALSE(dir.exists("runs.sqlite"));  // nothing kept

  // Files it cannot summarise, each said.
  dir.write("short_raw_d_5.bin", std::string(1000, '\0'));
  const support::Result short_file = dir.run("daq_run", {"--summarize", "short_raw_d_5.bin"});
  EXPECT_EQ(short_file.status, 0) << short_file.err;  // no whole frame: a summary of none
  EXPECT_TRUE(has(short_file.out, "frames          0")) << short_file.out;
  const support::Result unknown = dir.run("daq_run", {"--summarize", "notes.txt"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(has(unknown.err, "daq_run: notes.txt: not a file of the toolkit")) << unknown.err;
  const support::Result missing = dir.run("daq_run", {"--summarize", "gone_raw_d_5.bin"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.err, "daq_run: gone_raw_d_5.bin: ")) << missing.err;
  const support::Result no_run = dir.run("daq_run", {"--summarize", "3"});
  EXPECT_EQ(no_run.status, 1);
  EXPECT_TRUE(has(no_run.err, "no run catalogue here")) << no_run.err;
}

// The summary of a run made from what the follower read while the file grew is the one a full
// reading gives; both agree with numpy, the trigger pixel of tolerant data among them.
TEST(Summaries, OfARunAreKeptAndAgreeWithAFullReadingAndNumpy) {
  NEEDS_NUMPY();
  support::Workdir dir;
  const support::Result ran = dir.run("daq_run", {"grab_plain_tagged_dense", "trig", "300"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  std::optional<catalogue::SummaryRecord> kept =
      catalogue::Catalogue::open_read_only(dir.at("runs.sqlite")).summary(1, "trig_raw_d_300.bin");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->count, 300);
  EXPECT_EQ(kept->key, "dense/raw");
  EXPECT_LT(kept->figures.size() + kept->maps.size(), 400u * 1024);
  const Json j = Json::parse(kept->figures);
  EXPECT_EQ(j["tags"][1], 20);  // the trigger pixel, tagged in 20 of the 300 frames
  EXPECT_GT(j["rate"].get<double>(), 0);

  const support::Result again = dir.run("daq_run", {"--summarize", "1", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kept->figures + "\n");
  check_with_numpy(dir, "trig_raw_d_300.bin", again.out);

  // A file changed since the run is not its file: not summarised.
  dir.write("trig_raw_d_300.bin", "something else");
  const support::Result changed = dir.run("daq_run", {"--summarize", "1"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_TRUE(has(changed.err, "not the file run 1 wrote")) << changed.err;
}

// A noise rise of 20 % between a reference run and a new one: the comparison agrees with numpy,
// and its verdict is bad by watch.conf's bound, kept with the run's summary.
TEST(Summaries, ANoiseRiseAgainstTheReferenceIsJudged) {
  NEEDS_NUMPY();
  support::Workdir dir("noise.0 = 2.0\n");
  ASSERT_EQ(dir.run("daq_run", {"grab_plain_strict_dense", "ref", "200"}).status, 0);
  const support::Result set = dir.run("daq_run", {"--reference", "1"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "dense/raw: the reference is run 1, ref_raw_d_200.bin\n");

  dir.settings("noise.0 = 2.4\n");
  dir.write("watch.conf", "noise_ratio_warn = 1.05\nnoise_ratio_bad = 1.15\n");
  const support::Result ran = dir.run("daq_run", {"grab_plain_strict_dense", "new", "200"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");  // the verdicts are the catalogue's, the monitor's and --summarize's to show
  catalogue::Catalogue c = catalogue::Catalogue::open_read_only(dir.at("runs.sqlite"));
  ASSERT_TRUE(c.summary(2, "new_raw_d_200.bin"));
  EXPECT_EQ(c.summary(2, "new_raw_d_200.bin")->verdict, "bad");
  EXPECT_EQ(c.summary(1, "ref_raw_d_200.bin")->verdict, "");  // nothing to judge it against

  const support::Result again = dir.run("daq_run", {"--summarize", "2", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  check_with_numpy(dir, "new_raw_d_200.bin", again.out.substr(0, again.out.find('\n') + 1),
                   "ref_raw_d_200.bin");
  const Json j = Json::parse(again.out);
  const Json& cmp = j["comparisons"][0];
  EXPECT_EQ(cmp["against"], "reference");
  EXPECT_NEAR(cmp["noise_ratio"]["median"].get<double>(), 1.2, 0.03);
  EXPECT_NEAR(cmp["pedestal_shift"]["median"].get<double>(), 0, 0.1);
  EXPECT_EQ(cmp["newly_hot"]["count"], 0);
  EXPECT_EQ(j["verdict"], "bad");
  const support::Result text = dir.run("daq_run", {"--summarize", "2"});
  EXPECT_TRUE(has(text.out, "verdict         noise ratio 1.")) << text.out;
  EXPECT_TRUE(
      has(text.out, ": bad (the median pixel's; warn beyond 1.05, bad beyond 1.15 or below the inverse)"))
      << text.out;

  // The figures for notebooks: with the run's record, and against time with the reference marked.
  const support::Result listed = dir.run("daq_run", {"--list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json second = Json::parse(listed.out.substr(listed.out.find('\n') + 1));
  ASSERT_EQ(second["summaries"].size(), 1u);
  EXPECT_EQ(second["summaries"][0]["verdict"], "bad");
  EXPECT_NEAR(second["summaries"][0]["noise_ratio"].get<double>(), 1.2, 0.03);
  EXPECT_NEAR(second["summaries"][0]["noise_median"].get<double>(), 2.4, 0.1);
  const support::Result trend =
      dir.run("daq_run", {"--trend", "--json", "--program", "grab_plain_strict_dense"});
  ASSERT_EQ(trend.status, 0) << trend.err;
  std::istringstream lines(trend.out);
  std::vector<Json> points;
  for (std::string line; std::getline(lines, line);) points.push_back(Json::parse(line));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["run"], 1);
  EXPECT_EQ(points[0]["is_reference"], true);
  EXPECT_EQ(points[1]["is_reference"], false);
  EXPECT_EQ(points[1]["label"], "new");
  EXPECT_NEAR(points[1]["noise_median"].get<double>() / points[0]["noise_median"].get<double>(), 1.2, 0.03);
  EXPECT_EQ(dir.run("daq_run", {"--trend", "--json", "--label", "ref"}).out.find("\"run\":2"),
            std::string::npos);
  EXPECT_TRUE(has(dir.run("daq_run", {"--trend"}).out, "(reference)"));

  // The report: its figures, the verdict, and six pictures (pedestal, noise and occupancy maps, the
  // shift and ratio maps against the reference, the histogram) that decode.
  const support::Result report = dir.shell("daq_run", "\"$0\" --report 2 > report.html");
  ASSERT_EQ(report.status, 0) << report.err;
  const support::Result checked =
      dir.command({"/usr/bin/env", python(), PIXDAQ_SUMMARY_CHECK, "report", "report.html", "6",
                   "Run 2: grab_plain_strict_dense new 200", "new_raw_d_200.bin", "verdict", "bad",
                   "noise ratio 1.", "against reference (run 1"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_LT(std::filesystem::file_size(dir.at("report.html")), 2u << 20);
  EXPECT_EQ(dir.run("daq_run", {"--report", "9"}).status, 1);

  // Cleared, the next summary holds nothing against it.
  const support::Result cleared = dir.run("daq_run", {"--reference", "none", "dense/raw"});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  const support::Result alone = dir.run("daq_run", {"--summarize", "2", "--json"});
  EXPECT_TRUE(Json::parse(alone.out)["comparisons"].empty());
  EXPECT_EQ(dir.run("daq_run", {"--reference", "none", "dense/raw"}).status, 1);
  EXPECT_EQ(dir.run("daq_run", {"--reference", "7"}).status, 1);
  EXPECT_EQ(dir.run("daq_run", {"--reference", "1", "other.bin"}).status, 1);
  EXPECT_EQ(dir.run("daq_run", {"--reference", "x"}).status, 2);

  // A watch.conf in error is told by its line; the run is recorded, judged by the defaults.
  dir.write("watch.conf", "noise_ratio_warn = 1.05\nnosie = 1\n");
  const support::Result bad = dir.run("daq_run", {"grab_plain_strict_dense", "third", "30"});
  EXPECT_EQ(bad.status, 0);
  EXPECT_TRUE(
      has(bad.err, "daq_run: ./watch.conf:2: unknown key 'nosie'; the summaries are judged by the defaults"))
      << bad.err;
  EXPECT_TRUE(catalogue::Catalogue::open_read_only(dir.at("runs.sqlite")).summary(3, "third_raw_d_30.bin"));
}

// The noise of a run against the last noise scan's map beside it (the nearest channel, or the
// one watch.conf names), its hot pixels against the noise mask, and the summaries of the maps and
// the mask themselves, the maps' figures as numpy reads them.
TEST(Summaries, TheNoiseScansMapsAndMaskAreHeldAgainst) {
  NEEDS_NUMPY();
  support::Workdir dir("bursts = 10\n");
  ASSERT_EQ(dir.run("daq_run", {"noise_scan", "20"}).status, 0);
  ASSERT_EQ(dir.run("daq_run", {"noise_map"}).status, 0);
  ASSERT_EQ(dir.run("daq_run", {"noise_mask", "10"}).status, 0);
  ASSERT_EQ(dir.run("daq_run", {"grab_plain_strict_dense", "x", "100"}).status, 0);
  catalogue::Catalogue c = catalogue::Catalogue::open_read_only(dir.at("runs.sqlite"));
  ASSERT_TRUE(c.summary(4, "x_raw_d_100.bin"));
  Json j = Json::parse(c.summary(4, "x_raw_d_100.bin")->figures);
  ASSERT_EQ(j["comparisons"].size(), 1u);
  EXPECT_EQ(j["comparisons"][0]["against"], "noise scan");
  EXPECT_EQ(j["comparisons"][0]["source"], "rms2.dro");  // the channel the card reads now
  EXPECT_NEAR(j["comparisons"][0]["noise_ratio"]["median"].get<double>(), 1, 0.15);
  EXPECT_EQ(j["mask"]["masked"], 9);
  EXPECT_EQ(j["mask"]["hot_masked"], j["hot"]["count"]);
  EXPECT_EQ(j["mask"]["hot_unmasked"]["count"], 0);

  dir.write("watch.conf", "noise_channel = 0\n");
  const support::Result zero = dir.run("daq_run", {"--summarize", "4", "--json"});
  ASSERT_EQ(zero.status, 0) << zero.err;
  j = Json::parse(zero.out);
  EXPECT_EQ(j["comparisons"][0]["source"], "rms0.dro");
  EXPECT_NEAR(j["comparisons"][0]["noise_ratio"]["median"].get<double>(), 1.5, 0.2);  // 3.0 against 2.0

  // The maps' and the mask's own figures.
  const support::Result maps = dir.run("daq_run", {"--summarize", "2", "--json"});
  ASSERT_EQ(maps.status, 0) << maps.err;
  const support::Result numpy = dir.command(
      {"/usr/bin/env", python(), "-c",
       "import numpy as np\nfor c in range(3):\n m = np.fromfile(f'rms{c}.dro', dtype='<f4')\n"
       " print(m.size, int(np.isnan(m).sum()), np.sort(m[~np.isnan(m)])[(~np.isnan(m)).sum() // 2])"});
  ASSERT_EQ(numpy.status, 0) << numpy.err;
  std::istringstream want(numpy.out), got(maps.out);
  for (int ch = 0; ch < 3; ++ch) {
    std::string line;
    std::getline(got, line);
    const Json m = Json::parse(line);
    long long values = 0, nan = 0;
    double median = 0;
    want >> values >> nan >> median;
    EXPECT_EQ(m["key"], "map/" + std::to_string(ch));
    EXPECT_EQ(m["values"], values);
    EXPECT_EQ(m["nan"], nan);
    EXPECT_NEAR(m["noise"]["median"].get<double>(), median, 1e-5);
  }
  const Json mask = Json::parse(dir.run("daq_run", {"--summarize", "hot.dro", "--json"}).out);
  EXPECT_EQ(mask["pixels"], 9);
  EXPECT_EQ(mask["channels"], Json::parse("[3, 3, 3]"));
}

// A run whose daq_run was killed while its recorder went on to the end: the next --list marks it
// lost and records what its file holds, with its summary, as the page sees it.
TEST(Summaries, ALostRunsFileIsRecordedWithItsSummary) {
  support::Workdir dir;
  support::Child launcher = dir.start("daq_run", {"grab_plain_strict_dense", "gone", "600"});
  std::optional<catalogue::Run> r;
  ASSERT_TRUE(launcher.until([&] {
    return (r = catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "gone_raw_d_600.bin")).has_value();
  }));
  launcher.signal(SIGKILL);
  EXPECT_FALSE(launcher.until([] { return false; }));  // daq_run has ended; the recorder goes on
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::duration<double>(support::patience);
  while (::kill(static_cast<pid_t>(r->pid), 0) == 0 && std::chrono::steady_clock::now() < gone_by)
    ::usleep(10000);
  ASSERT_NE(::kill(static_cast<pid_t>(r->pid), 0), 0) << "the recorder did not end";

  const support::Result list = dir.run("daq_run", {"--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(has(list.out, " lost ")) << list.out;
  EXPECT_TRUE(has(list.out, "gone_raw_d_600.bin: 600 frames, whole")) << list.out;
  catalogue::Catalogue c = catalogue::Catalogue::open_read_only(dir.at("runs.sqlite"));
  const std::optional<catalogue::Run> lost = c.run(r->id);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->state, catalogue::lost);
  ASSERT_EQ(lost->files.size(), 1u);
  EXPECT_EQ(lost->files[0].items, 600);
  EXPECT_TRUE(lost->files[0].identity);
  const std::optional<catalogue::SummaryRecord> s = c.summary(r->id, "gone_raw_d_600.bin");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 600);
  // Its file is its own now: the reader finds the run that wrote it.
  EXPECT_EQ(catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "gone_raw_d_600.bin")->id, r->id);
}

}  // namespace
