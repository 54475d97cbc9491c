// The views' answers of daq_monitor over the loopback: what the run catalogue adds to a verdict
// (and when it does not apply), the samples and views endpoints and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "catalogue/catalogue.hpp"
#include "formats/geometry.hpp"
#include "formats/layout.hpp"
#include "monitor/monitor_fixture.hpp"
#include "support/frames.hpp"

namespace monitortest {
namespace {

using nlohmann::json;

json get_json(httplib::Client& c, const std::string& target) {
  const httplib::Result r = c.Get(target);
  if (!r) throw std::runtime_error(target + ": no answer");
  if (r->status != 200)
    throw std::runtime_error(target + ": status " + std::to_string(r->status) + " " + r->body);
  return json::parse(r->body);
}

std::string frames_of(int n, support::Encoding e) {
  std::string out;
  for (int k = 0; k < n; ++k) {
    const auto f =
        support::frame_of([k](int s) { return static_cast<std::int32_t>(800 + (s * 7 + k) % 13); });
    const stream::Frame one[] = {*f};
    out += support::encode(one, e);
  }
  return out;
}

// The run that wrote name, recorded in the directory's catalogue as ended with status.
void record_run(const fs::path& dir, const std::string& name, long long size, int status,
                const std::string& out) {
  catalogue::Catalogue c = catalogue::Catalogue::open_for_writing(dir / catalogue::default_file, 1000);
  catalogue::Start start;
  start.program = "grab_plain_tagged_sparse";
  start.args = {"cat", "1000"};
  start.cwd = fs::weakly_canonical(dir).string();
  start.host = "lab";
  start.started = catalogue::utc_now();
  start.files = {name};
  const long long id = c.begin(start);
  catalogue::End end;
  end.ended = "2026-12-19T01:02:03.000004Z";
  end.exit_status = status;
  end.stdout_tail = out;
  catalogue::FileRecord f;
  f.name = name;
  f.size = size;
  f.kind = "sparse";
  f.items = size / static_cast<long long>(formats::sparse::frame_bytes);
  f.unit = "frames";
  std::error_code ec;
  if (fs::exists(dir / name, ec)) f.hash = catalogue::hash_of(support::read_file(dir / name));
  end.files = {f};
  c.end(id, start, end);
}

TEST(MonitorViews, TheCatalogueTellsHowARunEndedWhileItHoldsTheFile) {
  support::Workdir dir(support::Layout::bare);
  const std::string name = "cat_raw_1000.bin";
  dir.write(name, frames_of(10, support::Encoding::sparse));
  record_run(dir.path(), name, 10 * static_cast<long long>(formats::sparse::frame_bytes), 1,
             "There are 10 events\nData received in kvz.dro is wrong!!!!!!!!!! ");
  Monitor monitor(dir.path());
  auto c = monitor.client();
  json s = get_json(*c, "/api/status?name=" + name);
  EXPECT_EQ(s["verdict"]["text"], "ended early at 10 of 1000");
  EXPECT_EQ(s["verdict"]["verdict"], "ended early");
  EXPECT_EQ(s["verdict"]["detail"], "exit status 1, ended 2026-12-19T01:02:03.000004Z");
  ASSERT_TRUE(s["verdict"].contains("run"));
  EXPECT_NE(s["verdict"]["run"]["stdout_tail"].get<std::string>().find("Data received in kvz.dro is wrong"),
            std::string::npos);
  EXPECT_EQ(s["verdict"]["run"]["exit_status"], 1);
  // The list tells the verdict of every frame file, without the catalogue's words.
  const json files = get_json(*c, "/api/files");
  ASSERT_EQ(files["files"].size(), 1u);
  EXPECT_EQ(files["files"][0]["verdict"]["text"], "ended early at 10 of 1000");

  // A later run under the same name, made without the catalogue: its record no longer applies,
  // whether its file is of another size or of the same.
  dir.write(name, frames_of(12, support::Encoding::sparse));
  ASSERT_TRUE(eventually(
      [&] {
        s = get_json(*c, "/api/status?name=" + name);
        return s["frames"] == 12 && !s["verdict"].contains("run");
      },
      10s))
      << s.dump();
  EXPECT_EQ(s["verdict"]["text"], "ended early at 12 of 1000");
  EXPECT_EQ(s["verdict"]["detail"], "");
  std::string same_size;
  for (int k = 0; k < 10; ++k) {
    const auto f =
        support::frame_of([k](int slot) { return static_cast<std::int32_t>(900 + (slot * 3 + k) % 11); });
    const stream::Frame one[] = {*f};
    same_size += support::encode(one, support::Encoding::sparse);
  }
  ASSERT_EQ(same_size.size(), frames_of(10, support::Encoding::sparse).size());
  dir.write(name, same_size);
  std::this_thread::sleep_for(2100ms);  // the catalogue is asked anew every 2 s
  ASSERT_TRUE(eventually(
      [&] {
        s = get_json(*c, "/api/status?name=" + name);
        return s["frames"] == 10;
      },
      10s))
      << s.dump();
  EXPECT_FALSE(s["verdict"].contains("run")) << s.dump();
  EXPECT_EQ(s["verdict"]["detail"], "");
}

TEST(MonitorViews, ACatalogueThatIsALinkOrGarbageIsNone) {
  support::Workdir dir(support::Layout::bare);
  const std::string name = "cat_raw_1000.bin";
  dir.write(name, frames_of(10, support::Encoding::sparse));
  support::Workdir elsewhere(support::Layout::bare);
  // A readable catalogue with the same name and size, made in another directory, so that the link
  // below leads to real content.
  record_run(elsewhere.path(), name, 10 * static_cast<long long>(formats::sparse::frame_bytes), 1, "x");
  fs::create_symlink(elsewhere.at(catalogue::default_file), dir.at(catalogue::default_file));
  Monitor monitor(dir.path());
  auto c = monitor.client();
  json s = get_json(*c, "/api/status?name=" + name);
  EXPECT_FALSE(s["verdict"].contains("run")) << "never through a link";
  EXPECT_EQ(s["verdict"]["text"], "ended early at 10 of 1000");
  // This removes the link itself, not the catalogue it points to, and frees the name for an
  // ordinary file with garbage in it.
  fs::remove(dir.at(catalogue::default_file));
  dir.write(catalogue::default_file, "not a database at all");
  // Without the wait, the next answer could still rest on the look taken while the link was there.
  std::this_thread::sleep_for(2100ms);  // the catalogue is asked anew every 2 s
  s = get_json(*c, "/api/status?name=" + name);
  EXPECT_FALSE(s["verdict"].contains("run"));
  EXPECT_EQ(s["verdict"]["text"], "ended early at 10 of 1000");
}

// The samples body, decoded by its documented layout.
struct Samples {
  json header;
  std::vector<double> values;
};
Samples decode(const std::string& body) {
  Samples s;
  std::uint32_t length = 0;
  for (int b = 0; b < 4; ++b)
    length |= std::uint32_t{static_cast<unsigned char>(body.at(static_cast<std::size_t>(b)))} << (8 * b);
  s.header = json::parse(body.substr(4, length));
  const std::size_t at = 4 + length, n = s.header["count"];
  const std::string dtype = s.header["dtype"];
  for (std::size_t i = 0; i < n; ++i) {
    if (dtype == "i16") {
      const auto lo = static_cast<unsigned char>(body.at(at + 2 * i)),
                 hi = static_cast<unsigned char>(body.at(at + 2 * i + 1));
      const auto v = static_cast<std::int16_t>(lo | hi << 8);
      s.values.push_back(v == -32768 ? NAN : v);
    } else {
      float f;
      std::memcpy(&f, body.data() + at + 4 * i, 4);
      s.values.push_back(f);
    }
  }
  return s;
}

TEST(MonitorViews, SamplesAndViewsOfEveryKindAndTheirRefusals) {
  support::Workdir dir(support::Layout::bare);
  dir.write("run_raw_d_12.bin", frames_of(12, support::Encoding::dense));
  dir.write("run_raw_5.txt", frames_of(5, support::Encoding::text));
  dir.write("rms0.dro", support::map_of([](int p) { return p == 1234 ? 60.0f : 2.0f; }));
  dir.write("hot.dro", support::mask_bytes({{1234, 4}}));
  Monitor monitor(dir.path());
  auto c = monitor.client();
  get_json(*c, "/api/status?name=run_raw_d_12.bin");  // read once: its frames are added

  // Frame 3 by slot and by pixel.
  httplib::Result r = c->Get("/api/samples?name=run_raw_d_12.bin&frame=3");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  Samples s = decode(r->body);
  EXPECT_EQ(s.header["frame"], 3);
  EXPECT_EQ(s.header["view"], "frame");
  ASSERT_EQ(s.values.size(), formats::frame_samples);
  for (int slot : {0, 5, 84479})
    EXPECT_EQ(s.values[static_cast<std::size_t>(slot)], 800 + (slot * 7 + 3) % 13);
  s = decode(c->Get("/api/samples?name=run_raw_d_12.bin&frame=3&order=pixel")->body);
  EXPECT_EQ(s.values[4], 800 + 3 % 13) << "pixel 4 is slot 0";
  // The pedestal and the subtracted frame.
  s = decode(c->Get("/api/samples?name=run_raw_d_12.bin&view=pedestal")->body);
  double mean = 0;
  for (int k = 0; k < 12; ++k) mean += 800 + (5 * 7 + k) % 13;
  EXPECT_NEAR(s.values[5], mean / 12, 1e-4);
  s = decode(c->Get("/api/samples?name=run_raw_d_12.bin&view=subtracted&frame=11")->body);
  EXPECT_NEAR(s.values[5], 800 + (5 * 7 + 11) % 13 - mean / 12, 1e-4);
  // A text file; a noise map (float values) and the mask (its channels) placed by slot.
  s = decode(c->Get("/api/samples?name=run_raw_5.txt&frame=4")->body);
  EXPECT_EQ(s.values[7], 800 + (7 * 7 + 4) % 13);
  s = decode(c->Get("/api/samples?name=rms0.dro")->body);
  EXPECT_EQ(s.header["dtype"], "f32");
  EXPECT_EQ(s.values[1230], 60.0) << "pixel 1234 is slot 1230";
  s = decode(c->Get("/api/samples?name=hot.dro")->body);
  EXPECT_EQ(s.values[1230], 4);
  EXPECT_EQ(s.values[1231], 0);

  // The views: histograms with a fit, the trend of the whole file.
  const json v = get_json(*c, "/api/views?name=run_raw_d_12.bin&k=3");
  EXPECT_EQ(v["added"], 12);
  EXPECT_EQ(v["k"], 3);
  EXPECT_EQ(v["histograms"]["all"]["entries"], 12.0 * 84480);
  EXPECT_EQ(v["histograms"]["all"]["min"], 800);
  EXPECT_EQ(v["histograms"]["all"]["max"], 812);
  EXPECT_EQ(v["trend"]["points"].size(), 12u);
  const json m = get_json(*c, "/api/views?name=rms0.dro");
  EXPECT_EQ(m["histogram"]["max"], 60);
  EXPECT_EQ(m["histogram"]["entries"], 84480);

  struct Refused {
    const char* target;
    int status;
  } refused[] = {
      {"/api/samples?name=nothing_raw_1.bin", 404},
      {"/api/samples?name=run_raw_d_12.bin&frame=12", 404},
      {"/api/samples?name=run_raw_d_12.bin&frame=abc", 400},
      {"/api/samples?name=run_raw_d_12.bin&frame=-1", 400},
      {"/api/samples?name=run_raw_d_12.bin&view=raw", 400},
      {"/api/samples?name=run_raw_d_12.bin&order=column", 400},
      {"/api/samples?name=run_raw_d_12.bin&k=7", 400},
      {"/api/samples?name=run_raw_d_12.bin&k=5&k=3", 400},
      {"/api/samples", 404},
      {"/api/views?name=hot.dro", 404},
      {"/api/views?name=run_raw_d_12.bin&k=nan", 400},
      {"/api/views?name=..%2Frun_raw_d_12.bin", 404},
  };
  for (const Refused& f : refused) {
    const httplib::Result got = c->Get(f.target);
    ASSERT_TRUE(got) << f.target;
    EXPECT_EQ(got->status, f.status) << f.target << ": " << got->body;
  }
  // The page's drawing is served from this server alone, which the page's policy allows.
  r = c->Get("/views.js");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  const std::string policy = c->Get("/")->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
}

// A file that grows by more frames between two looks than one look reads for the chart: the
// views are there from its first frames, say which frames they cover and how far they are
// behind the frames present, and catch up once it stops.
TEST(MonitorViews, TheViewsKeepUpWithAFileThatGrowsFasterThanTheChartReads) {
  support::Workdir dir(support::Layout::bare);
  const std::string name = "fast_raw_d_450.bin";
  const std::string step = frames_of(150, support::Encoding::dense);
  std::string content;
  Monitor monitor(dir.path());
  auto c = monitor.client();
  for (int i = 1; i <= 3; ++i) {
    content += step;
    dir.write(name, content);
    const Clock::time_point seen = Clock::now() + patience;
    // (The directory is listed anew at most every 250 ms: the file may not be known yet.)
    for (;;) {
      const httplib::Result s = c->Get("/api/status?name=" + name);
      if ((s && s->status == 200 && json::parse(s->body)["frames"] == 150 * i) || Clock::now() > seen) break;
      std::this_thread::sleep_for(20ms);
    }
    const httplib::Result r = c->Get("/api/views?name=" + name);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << "after " << 150 * i << " frames: " << r->body;
    const json v = json::parse(r->body);
    EXPECT_GT(v["added"].get<long long>(), 0);
    EXPECT_LE(v["added"].get<long long>(), 150 * i);
    EXPECT_EQ(v["present"], 150 * i);
    EXPECT_EQ(v["behind"], v["present"].get<long long>() - v["added"].get<long long>());
  }
  const Clock::time_point until = Clock::now() + patience;
  json v;
  do v = get_json(*c, "/api/views?name=" + name);
  while (v["behind"] != 0 && Clock::now() < until);
  EXPECT_EQ(v["added"], 450);
  EXPECT_EQ(v["behind"], 0);
  EXPECT_EQ(v["histograms"]["all"]["entries"], 450.0 * 84480);
  // A reason for a refusal is told, not replaced by a general one.
  const httplib::Result r = c->Get("/api/views?name=nothing_raw_1.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no such file\n");
}

// The changes (set a reference, acknowledge an alarm): POST alone, from the monitor's own page
// (its Origin), without a body, and not on a monitor shown to the network; each recorded.
TEST(MonitorChanges, OnlyAPostFromTheMonitorsOwnPageChangesAnything) {
  support::Workdir dir(support::Layout::bare);
  const std::string name = "ref_raw_1000.bin";
  dir.write(name, frames_of(10, support::Encoding::sparse));
  record_run(dir.path(), name, 10 * static_cast<long long>(formats::sparse::frame_bytes), 0,
             "There are 10 events\n");
  const fs::path db = dir.path() / catalogue::default_file;
  const auto references = [&] { return catalogue::Catalogue::open_read_only(db).reference_history().size(); };
  {
    Monitor monitor(dir.path());
    auto c = monitor.client();
    const std::string own = "http://127.0.0.1:" + std::to_string(monitor.port());
    const std::string target = "/api/reference?name=" + name;
    struct Asked {
      const char* what;
      bool post;
      std::string target, origin, body;
      int status;
    } refused[] = {
        {"a GET", false, target, own, "", 405},
        {"no Origin", true, target, "", "", 403},
        {"another site", true, target, "http://evil.example", "", 403},
        {"another port", true, target, "http://127.0.0.1:1", "", 403},
        {"https", true, target, "https://127.0.0.1:" + std::to_string(monitor.port()), "", 403},
        {"a null Origin", true, target, "null", "", 403},
        {"a body", true, target, own, "name=x", 413},
        {"a POST elsewhere", true, "/api/status?name=" + name, own, "", 405},
        {"no such file", true, "/api/reference?name=nothing_raw_1.bin", own, "", 404},
        {"no such alarm", true, "/api/acknowledge?id=99", own, "", 404},
        {"no id", true, "/api/acknowledge?id=x", own, "", 400},
    };
    for (const Asked& a : refused) {
      httplib::Headers h;
      if (!a.origin.empty()) h.emplace("Origin", a.origin);
      const httplib::Result r = a.post ? c->Post(a.target, h, a.body, "text/plain") : c->Get(a.target, h);
      ASSERT_TRUE(r) << a.what;
      EXPECT_EQ(r->status, a.status) << a.what << ": " << r->body;
    }
    EXPECT_EQ(references(), 0u) << "nothing changed";
    const httplib::Result r = c->Post(target, httplib::Headers{{"Origin", own}}, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    catalogue::Catalogue read = catalogue::Catalogue::open_read_only(db);
    const std::optional<catalogue::ReferenceRecord> ref = read.reference("sparse/raw");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->file, name);
    EXPECT_EQ(ref->address, "127.0.0.1");
    const std::vector<catalogue::ActionRecord> actions = read.actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].what, "set reference");
    EXPECT_EQ(actions[0].address, "127.0.0.1");
  }
  // Shown to the network without a login: refused with its reason, nothing changed.
  Monitor open(dir.path(), {"--bind", "0.0.0.0"});
  auto c = open.client();
  const httplib::Result r = c->Post(
      "/api/reference?name=" + name,
      httplib::Headers{{"Origin", "http://127.0.0.1:" + std::to_string(open.port())}}, "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_NE(r->body.find("shown to the network without a login"), std::string::npos) << r->body;
  EXPECT_EQ(references(), 1u);
}

// An alarm kept while nobody looks: a run that ends early raises one alarm, once, told to the
// alarm command and kept in the catalogue's alarm log; acknowledged from the page (recorded as an
// action); cleared when the file is whole; a thresholds file in error is told.
TEST(MonitorAlarms, RaisedOnceKeptAcknowledgedAndCleared) {
  support::Workdir dir(support::Layout::bare);
  record_run(dir.path(), "other_raw_1000.bin", 0, 0, "");  // a catalogue to keep the alarms in
  dir.write("watch.conf", "bogus = 1\n");
  const fs::path told = dir.path() / "told.txt";
  dir.write("on_alarm",
            "#!/bin/sh\necho \"$PIXDAQ_ALARM_STATE $PIXDAQ_ALARM_CONDITION $PIXDAQ_ALARM_FILE\" >> \"" +
                told.string() + "\"\n");
  fs::permissions(dir.path() / "on_alarm", fs::perms::owner_all);
  Monitor monitor(dir.path(), {"--on-alarm", (dir.path() / "on_alarm").string()});
  auto c = monitor.client();
  const std::string name = "cut_raw_20.bin";
  const std::string frames = frames_of(20, support::Encoding::sparse);
  const std::size_t frame = formats::sparse::frame_bytes;
  // Written while the monitor watches, then no more: ended early at 10 of 20.
  for (std::size_t k = 1; k <= 10; ++k) {
    dir.write(name, frames.substr(0, k * frame));
    std::this_thread::sleep_for(100ms);
  }
  const auto standing = [&] { return get_json(*c, "/api/alarms")["alarms"]; };
  const Clock::time_point until = Clock::now() + patience;
  json alarms;
  while ((alarms = standing()).empty() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(alarms.size(), 1u) << alarms.dump();
  EXPECT_EQ(alarms[0]["condition"], "ended early");
  EXPECT_EQ(alarms[0]["file"], name);
  EXPECT_EQ(alarms[0]["severity"], "bad");
  EXPECT_NE(alarms[0]["text"].get<std::string>().find("ended early at 10 of 20"), std::string::npos);
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(fs::exists(told) ? support::read_file(told) : std::string());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  while (lines().empty() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);  // three more looks: no second raising
  EXPECT_EQ(lines(), std::vector<std::string>{"raised ended early " + name});
  EXPECT_EQ(standing().size(), 1u);
  const fs::path db = dir.path() / catalogue::default_file;
  std::vector<catalogue::AlarmRecord> logged = catalogue::Catalogue::open_read_only(db).alarms(true);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].condition, "ended early");
  EXPECT_EQ(logged[0].file, name);
  // Acknowledged from the page.
  const std::string own = "http://127.0.0.1:" + std::to_string(monitor.port());
  const httplib::Result r = c->Post("/api/acknowledge?id=" + std::to_string(alarms[0]["id"].get<long long>()),
                                    httplib::Headers{{"Origin", own}}, "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(standing()[0]["acknowledged_by"].get<std::string>().find("127.0.0.1"), std::string::npos);
  {
    catalogue::Catalogue read = catalogue::Catalogue::open_read_only(db);
    EXPECT_FALSE(read.alarms(true).at(0).acknowledged.empty());
    ASSERT_EQ(read.actions().size(), 1u);
    EXPECT_EQ(read.actions()[0].what, "acknowledge alarm");
  }
  // The file whole at last: the alarm cleared, told once.
  dir.write(name, frames);
  while (!standing().empty() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(standing().empty());
  while (lines().size() < 2 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lines(), (std::vector<std::string>{"raised ended early " + name, "cleared ended early " + name}));
  EXPECT_TRUE(catalogue::Catalogue::open_read_only(db).alarms(true).empty());
  EXPECT_NE(monitor.err().find("watch.conf:1"), std::string::npos) << monitor.err();
}

// The pictures are drawn in the sensor's geometry: DIR/geometry.conf, --geometry instead, else
// the default; the page learns it from /api/geometry, and the samples come by place in it.
TEST(MonitorViews, TheSensorsGeometryFromTheDirectoryOrTheOption) {
  support::Workdir dir(support::Layout::bare);
  dir.write("run_raw_d_12.bin", frames_of(12, support::Encoding::dense));
  {
    Monitor monitor(dir.path());
    auto c = monitor.client();
    const json g = get_json(*c, "/api/geometry");
    EXPECT_EQ(g["rows"], 264);
    EXPECT_EQ(g["columns"], 320);
    EXPECT_EQ(g["default"], true);
    EXPECT_TRUE(g["file"].is_null());
    ASSERT_EQ(g["pixel_at"].size(), formats::frame_samples);
    for (std::size_t q : {0u, 1u, 319u, 320u, 84479u}) EXPECT_EQ(g["pixel_at"][q], q);
  }
  // Pixel numbers down 320-pixel columns, the rows counted from the other side.
  const std::string lab = "rows = 320\ncolumns = 264\norder = columns\nflip_rows = 1\n";
  dir.write("geometry.conf", lab);
  formats::Geometry expected;
  std::string why;
  ASSERT_TRUE(formats::parse_geometry(lab, "lab", dir.path(), expected, why)) << why;
  {
    Monitor monitor(dir.path());
    auto c = monitor.client();
    get_json(*c, "/api/status?name=run_raw_d_12.bin");
    const json g = get_json(*c, "/api/geometry");
    EXPECT_EQ(g["rows"], 320);
    EXPECT_EQ(g["columns"], 264);
    EXPECT_EQ(g["default"], false);
    EXPECT_EQ(g["description"], expected.description());
    EXPECT_EQ(fs::path(g["file"].get<std::string>()),
              fs::absolute(dir.path()).lexically_normal() / "geometry.conf");
    ASSERT_EQ(g["pixel_at"].size(), formats::frame_samples);
    for (int q = 0; q < static_cast<int>(formats::frame_samples); ++q)
      ASSERT_EQ(g["pixel_at"][static_cast<std::size_t>(q)], expected.pixel_at(q)) << q;
    // By place: value q is the one of the slot that holds the pixel at row q / 264, column q % 264.
    const Samples s = decode(c->Get("/api/samples?name=run_raw_d_12.bin&frame=3&order=place")->body);
    EXPECT_EQ(s.header["order"], "place");
    EXPECT_EQ(s.header["width"], 264);
    EXPECT_EQ(s.header["rows"], 320);
    ASSERT_EQ(s.values.size(), formats::frame_samples);
    for (int q : {0, 1, 263, 264, 45 * 264 + 3, 84479}) {
      const int slot = formats::slot_of(expected.pixel_at(q));
      EXPECT_EQ(s.values[static_cast<std::size_t>(q)], 800 + (slot * 7 + 3) % 13) << q;
    }
    EXPECT_EQ(expected.pixel(45, 3), 1234);
  }
  // --geometry instead of the directory's.
  dir.write("plain.conf", "rows = 264\n");
  {
    Monitor monitor(dir.path(), {"--geometry", dir.at("plain.conf").string()});
    const json g = get_json(*monitor.client(), "/api/geometry");
    EXPECT_EQ(g["columns"], 320);
    EXPECT_EQ(g["file"], dir.at("plain.conf").string());
  }
  // A geometry in error is told at the start, never taken for the default.
  dir.write("geometry.conf", "rows = 100\n");
  support::Result r = dir.run("daq_monitor", {dir.path().string(), "--port", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("daq_monitor: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("geometry.conf"), std::string::npos) << r.err;
  r = dir.run("daq_monitor",
              {dir.path().string(), "--port", "0", "--geometry", dir.at("nowhere.conf").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nowhere.conf"), std::string::npos) << r.err;
  EXPECT_EQ(dir.run("daq_monitor", {dir.path().string(), "--port", "0", "--geometry", ""}).status, 2);
}

// The gain the page shows values in electrons by: --calibration's, read at the start; none
// without it; a calibration that cannot be used refusing the start.
TEST(MonitorViews, TheCalibrationOfTheGain) {
  support::Workdir dir(support::Layout::bare);
  {
    Monitor monitor(dir.path());
    EXPECT_TRUE(get_json(*monitor.client(), "/api/calibration").is_null());
  }
  dir.write("cal.json",
            R"({"clusters_of": "fe55_cds_d_2000.bin", "gain_from": "window", "gain": {)"
            R"("adc_per_electron": 0.125, "adc_per_electron_error": 7e-05, "electrons_per_adc": 8,)"
            R"( "electrons_per_adc_error": 0.0045}})");
  {
    Monitor monitor(dir.path(), {"--calibration", dir.at("cal.json").string()});
    const json c = get_json(*monitor.client(), "/api/calibration");
    EXPECT_EQ(c["electrons_per_adc"], 8);
    EXPECT_EQ(c["electrons_per_adc_error"], 0.0045);
    EXPECT_EQ(c["adc_per_electron"], 0.125);
    EXPECT_EQ(c["file"], dir.at("cal.json").string());
    EXPECT_EQ(c["from"], "the window spectrum of fe55_cds_d_2000.bin");
    EXPECT_EQ(c["modified"].get<std::string>().size(), 20u) << c["modified"];
  }
  dir.write("none.json", R"({"gain": null, "why": "the fit of window: no peak of that shape there"})");
  support::Result r =
      dir.run("daq_monitor", {dir.path().string(), "--port", "0", "--calibration", "none.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("daq_monitor: none.json: holds no gain: the fit of window: no peak"),
            std::string::npos)
      << r.err;
  r = dir.run("daq_monitor", {dir.path().string(), "--port", "0", "--calibration", "nowhere.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read the calibration nowhere.json: No such file or directory"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace monitortest
