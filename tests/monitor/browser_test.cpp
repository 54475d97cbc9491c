// The page in a real browser: headless Chromium opens it while a recorder runs on the emulated
// card, and the page's own state, which it keeps in data- attributes of its body, shows the
// frame count growing, the latest frame's picture loaded and the chart drawn.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "monitor/monitor_fixture.hpp"
#include "support/frames.hpp"

namespace monitortest {
namespace {

// Chromium from $PIXDAQ_CHROMIUM or $CHROMIUM, else the first of its usual names on PATH.
std::optional<fs::path> find_chromium() {
  for (const char* var : {"PIXDAQ_CHROMIUM", "CHROMIUM"})
    if (const char* v = std::getenv(var); v && *v && access(v, X_OK) == 0) return fs::path(v);
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::size_t from = 0;
    while (from <= dirs.size()) {
      const std::size_t to = std::min(dirs.find(':', from), dirs.size());
      const fs::path candidate = fs::path(dirs.substr(from, to - from)) / name;
      if (to > from && access(candidate.c_str(), X_OK) == 0) return candidate;
      from = to + 1;
    }
  }
  return std::nullopt;
}

// The data- attributes of the <body> element of a dumped page.
std::map<std::string, std::string> body_state(const std::string& dom) {
  std::map<std::string, std::string> state;
  std::smatch body;
  if (!std::regex_search(dom, body, std::regex("<body([^>]*)>"))) return state;
  const std::string attributes = body[1];
  const std::regex attribute(R"re(data-([a-z-]+)="([^"]*)")re");
  for (auto it = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
       it != std::sregex_iterator(); ++it)
    state[(*it)[1]] = (*it)[2];
  return state;
}

// Chromium's command line to dump the page at url after budget ms of the page's time.
std::vector<std::string> chromium_argv(const fs::path& chromium, const std::string& profile,
                                       const std::string& url, int budget = 4000) {
  std::vector<std::string> argv = {chromium.string(),
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--disable-default-apps",
                                   "--mute-audio",
                                   "--user-data-dir=" + profile,
                                   "--virtual-time-budget=" + std::to_string(budget),
                                   "--dump-dom",
                                   url};
  if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");  // Chromium refuses root otherwise
  return argv;
}

support::Launch chromium_options(const std::string& profile) {
  return {.seconds = support::patience,
          .env = {"HOME=" + profile, "XDG_CONFIG_HOME=" + profile, "XDG_CACHE_HOME=" + profile}};
}

TEST(MonitorBrowser, ThePageShowsTheRunLive) {
  const std::optional<fs::path> chromium = find_chromium();
  if (!chromium)
    GTEST_SKIP() << "no Chromium found (chromium, chromium-browser or google-chrome on PATH, or "
                    "$PIXDAQ_CHROMIUM): the browser test is skipped; scripts/setup.sh installs it";
  support::Workdir dir;
  // A card of ten frames every twentieth of a second: on a slow machine too the monitor answers
  // every update of the page soon, and Chromium's virtual time, which stands still while an
  // answer is awaited, runs through its budget in a few seconds.
  pace_card(dir, 0.05);
  Monitor monitor(dir.path());
  auto c = monitor.client();
  const std::string name = "web_raw_20000.bin";
  support::Child recorder = dir.start("grab_plain_tagged_sparse", {"web", "20000"});
  ASSERT_TRUE(eventually([&] {
    const httplib::Result r = c->Get("/api/status?name=" + name);
    return r && r->status == 200 && r->body.find("\"frames\":0,") == std::string::npos;
  }));

  const support::Workdir home(support::Layout::bare);  // Chromium's profile
  const std::string profile = home.path().string();
  const std::vector<std::string> argv = chromium_argv(*chromium, profile, monitor.url());
  support::Child browser(dir.path(), argv, chromium_options(profile));
  const support::Result browsed = browser.finish();
  EXPECT_FALSE(browser.hung()) << "Chromium did not end within " << support::patience << " s";
  EXPECT_EQ(recorder.stop(SIGTERM), 143) << "the recorder ran all along";
  const std::string& dom = browsed.out;
  ASSERT_EQ(browsed.status, 0) << browsed.err.substr(0, 2000);

  const std::map<std::string, std::string> state = body_state(dom);
  ASSERT_TRUE(state.count("frames")) << dom.substr(0, 2000);
  std::cout << "the page: frames " << state.at("frames") << " (first seen " << state.at("frames-first")
            << "), " << state.at("updates") << " updates, picture width " << state.at("picture-width") << ", "
            << state.at("chart-points") << " chart points\n";
  EXPECT_EQ(state.at("selected"), name) << "the file that grew last is selected";
  EXPECT_GT(std::stoll(state.at("frames")), std::stoll(state.at("frames-first")))
      << "the count grew on the page";
  EXPECT_GT(std::stoll(state.at("frames-first")), 0);
  EXPECT_GE(std::stoi(state.at("updates")), 3);
  EXPECT_EQ(state.at("picture-width"), "320") << "the latest frame drawn from its samples, 320 slots a row";
  EXPECT_GT(std::stoi(state.at("chart-points")), 0) << "the chart was drawn";
  // The count the page shows is the one it keeps.
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(dom, shown, std::regex(R"(id="frames">([0-9]+)<)")));
  EXPECT_EQ(shown[1], state.at("frames"));
  EXPECT_NE(dom.find(">" + name + "<"), std::string::npos) << "the file list holds the recorder's file";
}

// Names of every byte, and addresses whose # part names a file in any spelling or in none that
// decodes: the page starts, polls, and shows the file named or, failing that, the newest.
TEST(MonitorBrowser, EveryNameAndEveryAddressWorks) {
  const std::optional<fs::path> chromium = find_chromium();
  if (!chromium) GTEST_SKIP() << "no Chromium found: the browser test is skipped";
  support::Workdir dir(support::Layout::bare);
  const std::string frame = support::dense_frame(*support::odd_even());
  const std::string newest = "run\xff\xfe_raw_d_1.bin";  // not UTF-8
  const std::vector<std::string> others = {"tab\there_raw_d_2.bin", "pct%1_raw_d_5.bin",
                                           "h\xc3\xa9t\xc3\xa9_raw_d_1.bin", "del\x7f_raw_d_1.bin"};
  for (const std::string& name : others) {
    support::write_file(dir.path() / name, frame);
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 120;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, 0), 0);
  }
  support::write_file(dir.path() / newest, frame + frame);
  Monitor monitor(dir.path());
  const support::Workdir home(support::Layout::bare);
  const std::string profile = home.path().string();
  struct Case {
    std::string fragment, id, shown;
  };
  const Case table[] = {
      {"", "run%FF%FE_raw_d_1.bin", "run\\xff\\xfe_raw_d_1.bin"},    // the newest, not UTF-8
      {"#%", "run%FF%FE_raw_d_1.bin", "run\\xff\\xfe_raw_d_1.bin"},  // no file: the newest
      {"#%E0%A4%A", "run%FF%FE_raw_d_1.bin", "run\\xff\\xfe_raw_d_1.bin"},
      {"#pct%1_raw_d_5.bin", "pct%251_raw_d_5.bin", "pct%1_raw_d_5.bin"},  // a % as typed
      {"#tab%09here_raw_d_2.bin", "tab%09here_raw_d_2.bin", "tab\\x09here_raw_d_2.bin"},
      {"#h%C3%A9t%c3%a9_raw_d_1.bin", "h%C3%A9t%C3%A9_raw_d_1.bin", "h\xc3\xa9t\xc3\xa9_raw_d_1.bin"},
      {"#run%FF%FE_raw_d_1.bin", "run%FF%FE_raw_d_1.bin", "run\\xff\\xfe_raw_d_1.bin"},
  };
  for (const Case& k : table) {
    SCOPED_TRACE(k.fragment);
    support::Child browser(dir.path(), chromium_argv(*chromium, profile, monitor.url() + k.fragment, 3000),
                           chromium_options(profile));
    const support::Result browsed = browser.finish();
    ASSERT_EQ(browsed.status, 0) << browsed.err.substr(0, 2000);
    const std::map<std::string, std::string> state = body_state(browsed.out);
    ASSERT_TRUE(state.count("selected-id")) << browsed.out.substr(0, 2000);
    EXPECT_EQ(state.at("selected-id"), k.id);
    // The page keeps the name as text in an attribute: the dump escapes only & < > ".
    std::string shown = k.shown;
    for (std::size_t at = 0; (at = shown.find('&', at)) != std::string::npos; at += 5)
      shown.replace(at, 1, "&amp;");
    EXPECT_EQ(state.at("selected"), shown);
    EXPECT_GE(std::stoi(state.at("updates")), 1) << "the page polls";
    EXPECT_NE(state.at("frames"), "-1");
    EXPECT_EQ(browsed.out.find(">connecting…<"), std::string::npos) << "the page started";
  }
}

}  // namespace
}  // namespace monitortest
