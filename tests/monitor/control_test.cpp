// daq_monitor --control: the login every request passes and every refusal of a change, with
// nothing changed after it; runs started and stopped through daq_run, one at a time; and the
// monitor without --control as read-only as before.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "acquisition/lock.hpp"
#include "catalogue/catalogue.hpp"
#include "monitor/monitor_fixture.hpp"
#include "support/text.hpp"

namespace monitortest {
namespace {

using nlohmann::json;

// The nice value of process pid, from /proc.
int nice_of(long pid) {
  // The command name, the second field, stands in parentheses and may itself hold blanks or a ')'.
  // Searching for the last ')' and skipping the ") " therefore lands on field 3, the state,
  // whatever the program is called.
  const std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // The body is empty because the condition does the reading. After i has gone from 3 to 19, field
  // holds the nineteenth field of the line, which is the nice value.
  for (int i = 3; i <= 19 && fields >> field; ++i) {
  }
  return std::stoi(field);
}

// A monitor with run control over a working directory on the emulated card.
class MonitorControl : public ::testing::Test, public support::Workdir {
 protected:
  // This is set before a test's body runs. A test that needs a run still going while it looks at
  // it calls pace_card on top of this, before it starts the run.
  MonitorControl() { settings("sleep_scale = 0\n"); }
  // A run that a failed test left going (the page's runs outlive the monitor) ends with it.
  ~MonitorControl() override {
    // The monitor goes before the lock is read, so the holder found below is a run that is left
    // without it. Workdir is a base class and is destroyed after this body, so path() still names
    // the directory here.
    monitor_.reset();
    // A negative pid signals the whole process group, so what runs beside the lock's holder ends
    // with it. getpgid gives -1 for a process already gone, which the test for group > 0 drops.
    // The comparison with getpgrp() keeps the test from killing itself when the holder is a child
    // in its own group.
    if (const std::optional<acquisition::Holder> h = acquisition::lock_holder(path().string()))
      if (const pid_t group = ::getpgid(static_cast<pid_t>(h->pid)); group > 0 && group != ::getpgrp())
        ::kill(-group, SIGKILL);
  }

  // Call this before log_in(), state() or post(), which use the monitor, token and origin it sets.
  // Files that must be there when the monitor starts are laid out first. A second call replaces
  // all three, which is how a test restarts the monitor.
  void start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--control");
    monitor_.emplace(path(), extra);
    // The newline at the end of the pattern matters: the output is polled while it is being
    // written, and without it a line read half way would give a token cut short. Group 2 is the
    // token.
    const std::regex login(R"(log in at (http://[^ ]+/)\?token=([0-9a-f]+)\n)");
    ASSERT_TRUE(eventually([&] {
      std::smatch m;
      const std::string out = monitor_->process().out();
      if (!std::regex_search(out, m, login)) return false;
      token_ = m[2];
      return true;
    })) << monitor_->process().out();
    origin_ = "http://127.0.0.1:" + std::to_string(monitor_->port());
  }

  // Logs in with the token: the cookie, as "NAME=VALUE".
  std::string log_in() {
    // Each call is a login of its own with its own cookie and CSRF token, and earlier ones stay
    // good. The answer is a redirect to "/", which takes the token out of the address.
    auto c = monitor_->client();
    const auto r = c->Get("/?token=" + token_);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    const std::string set = r->get_header_value("Set-Cookie");
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
    EXPECT_NE(set.find("; Path=/"), std::string::npos) << set;
    // Only the pair before the first ';' goes back to the server. HttpOnly, SameSite and Path are
    // instructions to the browser and have no place in a Cookie header.
    return set.substr(0, set.find(';'));
  }

  // A request that fails or is refused gives a null json. In a polling loop, s["holder"] of that
  // is null too, so the loop simply tries again.
  json state(const std::string& cookie) {
    auto c = monitor_->client();
    const auto r = c->Get("/api/control/state", {{"Cookie", cookie}});
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }

  // A change as the page makes it (the cookie, the page's Origin, the CSRF token), each of the
  // three replaced where given.
  httplib::Result post(const std::string& target, const json& body, const std::string& cookie,
                       std::optional<std::string> csrf = std::nullopt,
                       std::optional<std::string> origin = std::nullopt) {
    // For csrf and origin, nullopt means the value the page would send, and an empty string means
    // the header is left out. An empty cookie leaves out its header too.
    httplib::Headers h;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    const std::string o = origin.value_or(origin_);
    if (!o.empty()) h.emplace("Origin", o);
    // The token is fetched anew from the state of this cookie's login. With a cookie that is no
    // login the state is null, and value() throws on a null json, so such a caller has to pass
    // csrf itself.
    const std::string t = csrf ? *csrf : state(cookie).value("csrf", "");
    if (!t.empty()) h.emplace("X-CSRF-Token", t);
    auto c = monitor_->client();
    return c->Post(target, h, body.dump(), "application/json");
  }

  // Nothing of a run: none in the catalogue, no file of a recorder.
  void nothing_ran() const {
    // The catalogue is read through daq_run, a process apart from the monitor, so the answer does
    // not rest on the monitor's own account of itself. With no run recorded the list is empty
    // output, not an empty array.
    const support::Result list =
        support::run_in(path(), {support::program_path("daq_run"), "--list", "--json"});
    EXPECT_EQ(list.out, "");
    for (const auto& e : fs::directory_iterator(path()))
      EXPECT_EQ(e.path().filename().string().find("_raw_"), std::string::npos) << e.path();
  }

  // Waits for the last run's end in the state; its state.
  json ended(const std::string& cookie) {
    // Both conditions are needed: before the first run is known "running" is null, but so is
    // "last". Where an earlier run has already filled "last", this returns at once unless the new
    // run shows as running. On a timeout it records a failure and returns what the last state
    // held.
    json s;
    EXPECT_TRUE(eventually([&] {
      s = state(cookie);
      return s.is_object() && s["running"].is_null() && !s["last"].is_null();
    })) << s.dump();
    return s["last"];
  }

  // Empty until start(), so that a test can first write files, set the card's pace or start a
  // recorder by hand, and resettable, so that a test can outlive one monitor and start the next.
  std::optional<Monitor> monitor_;
  std::string token_, origin_;
};

// This builds its own Monitor instead of calling start(), which would pass --control and then wait
// for a login line that a monitor without it does not print.
TEST_F(MonitorControl, WithoutControlTheMonitorIsAsReadOnlyAsBefore) {
  Monitor monitor(path());
  auto c = monitor.client();
  EXPECT_EQ(monitor.process().out(), "");  // no token
  const auto page = c->Get("/?token=abc");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Set-Cookie"), "");
  EXPECT_EQ(page->body.find("control.js"), std::string::npos);
  for (const char* target : {"/control.js", "/api/control/state", "/api/control/config"}) {
    const auto r = c->Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << target;
  }
  EXPECT_EQ(c->Get("/api/files")->status, 200);
  // A POST is refused by the front, body or not, before it reaches anything.
  for (const std::string body : {"", "{\"program\":\"grab_plain_tagged_dense\",\"args\":[\"r\",\"1\"]}"}) {
    // The request carries no cookie, Origin or CSRF token, and the answer is still 405 and not 401
    // or 403: without --control the method alone decides.
    const std::string answer = raw_request(
        monitor.port(),
        "POST /api/control/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(monitor.port()) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(status_of(answer), 405) << answer;
  }
  nothing_ran();
}

TEST_F(MonitorControl, EveryRequestNeedsTheLoginAndTheTokenStaysOnStandardOutput) {
  start();
  auto c = monitor_->client();
  // No cookie: every request, the page and the files too.
  for (const char* target :
       {"/", "/api/files", "/views.js", "/control.js", "/api/control/state", "/nothing"}) {
    // Even "/nothing", which names no page, answers 401 and not 404, so the login is checked
    // before the path is looked up and a stranger cannot learn which paths exist.
    const auto r = c->Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << target;
  }
  // A wrong token, one of another length, two tokens, a cookie never given.
  for (const std::string& target :
       {"/?token=" + std::string(64, '0'), std::string("/?token=abc"),
        "/?token=" + token_ + "&token=" + std::string(64, '1'), std::string("/?token=")}) {
    // The third target holds the right token first and another after it, so taking the first of
    // the two would let it in. The list makes at most four failed logins. The bound tested further
    // down is five from one address, so one more entry here could make log_in() below answer 429.
    const auto r = c->Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << target;
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << target;
  }
  // The name and the length are those of a real session cookie, so only the value can be refused.
  // The port is part of the name because browsers share the cookies of a host between its ports,
  // and two monitors on one machine would otherwise overwrite each other's.
  const auto forged =
      c->Get("/api/files",
             {{"Cookie", "pixdaq_session_" + std::to_string(monitor_->port()) + "=" + std::string(64, 'a')}});
  EXPECT_EQ(forged->status, 401);
  const std::string cookie = log_in();
  const auto page = c->Get("/", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/control.js\"></script>"), std::string::npos);
  EXPECT_EQ(c->Get("/api/files", {{"Cookie", cookie}})->status, 200);
  EXPECT_EQ(c->Get("/control.js", {{"Cookie", cookie}})->status, 200);
  // The Host check stays.
  EXPECT_EQ(
      c->Get("/api/files", {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(monitor_->port())}})
          ->status,
      403);
  // A run, so that the catalogue holds what the page did.
  ASSERT_EQ(post("/api/control/start", {{"program", "grab_plain_tagged_dense"}, {"args", {"t", "2"}}}, cookie)
                ->status,
            200);
  // Waiting for the end lets the run finish its catalogue entry and its file, so that the search
  // below goes through all it leaves behind.
  EXPECT_EQ(ended(cookie)["status"], 0);
  // The token is on standard output only: not on standard error, in no file of the directory.
  EXPECT_EQ(monitor_->err().find(token_), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(path()))
    if (e.is_regular_file()) {
      EXPECT_EQ(support::read_file(e.path()).find(token_), std::string::npos) << e.path();
    }
}

TEST_F(MonitorControl, AChangeIsAPostFromThePageWithItsLoginsCsrfToken) {
  start();
  const std::string cookie = log_in();
  const std::string csrf = state(cookie)["csrf"];
  ASSERT_EQ(csrf.size(), 64u);
  const json run = {{"program", "grab_plain_tagged_dense"}, {"args", {"r", "1"}}, {"note", "n"}};
  struct Case {
    const char* what;
    std::string cookie;
    std::optional<std::string> csrf, origin;
    int status;
  };
  // Both logins are live at the same time, so a token taken from the second is a genuine one. Sent
  // with the first cookie it must still be refused, which shows that the token belongs to a login
  // and not to the monitor.
  const std::string other_login = log_in();
  const std::string other_csrf = state(other_login)["csrf"];
  ASSERT_NE(other_csrf, csrf);
  // Each row departs from a good request in one thing, so the status can be laid to that thing.
  // The first two rows carry a good CSRF token and Origin and still get 401, as the login is
  // checked before either. An Origin counts as another when only its port differs.
  const std::vector<Case> cases{
      {"no cookie", "", csrf, std::nullopt, 401},
      {"a cookie of no login",
       "pixdaq_session_" + std::to_string(monitor_->port()) + "=" + std::string(64, 'f'), csrf, std::nullopt,
       401},
      {"no CSRF token", cookie, std::string(), std::nullopt, 403},
      {"a wrong CSRF token", cookie, std::string(64, '0'), std::nullopt, 403},
      {"the CSRF token of another login", cookie, other_csrf, std::nullopt, 403},
      {"no Origin", cookie, csrf, std::string(), 403},
      {"another Origin", cookie, csrf, std::string("http://evil.example"), 403},
      {"another port's Origin", cookie, csrf, std::string("http://127.0.0.1:1"), 403},
      {"Origin null", cookie, csrf, std::string("null"), 403},
  };
  for (const Case& k : cases) {
    for (const char* target : {"/api/control/start", "/api/control/stop", "/api/control/config"}) {
      // The body is a start that would be accepted, so it cannot be what refuses the request. For
      // the stop and config targets it does not fit, yet the answer is the same, because the login
      // checks come before the body is looked at.
      const auto r = post(target, run, k.cookie, k.csrf, k.origin);
      ASSERT_TRUE(r) << k.what;
      EXPECT_EQ(r->status, k.status) << k.what << " " << target << ": " << r->body;
    }
  }
  // A GET that would change something.
  auto c = monitor_->client();
  for (const char* target :
       {"/api/control/start?program=grab_plain_tagged_dense&args=r&args=1", "/api/control/stop",
        "/api/control/plan/start?name=a", "/api/control/plan/stop"}) {
    // Cookie, CSRF token and Origin are all good here, so the 405 is for the method alone.
    const auto r = c->Get(target, {{"Cookie", cookie}, {"X-CSRF-Token", csrf}, {"Origin", origin_}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << target;
    EXPECT_EQ(r->get_header_value("Allow"), "POST");
  }
  // Other methods, and a body beyond the bound, are the front's to refuse.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(monitor_->port()) + "\r\n";
  EXPECT_EQ(status_of(raw_request(monitor_->port(),
                                  "PUT /api/control/start HTTP/1.1\r\n" + host + "Cookie: " + cookie +
                                      "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")),
            405);
  EXPECT_EQ(
      status_of(raw_request(monitor_->port(), "POST /api/files HTTP/1.1\r\n" + host + "Cookie: " + cookie +
                                                  "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")),
      405);
  // No byte of the announced body is sent, and no cookie either. The 413 therefore has to come
  // from the head alone, before the login and without waiting for a body.
  EXPECT_EQ(
      status_of(raw_request(monitor_->port(), "POST /api/control/start HTTP/1.1\r\n" + host +
                                                  "Content-Length: 100000000\r\nConnection: close\r\n\r\n")),
      413);
  // A chunked body announces no length that could be held against the bound, so it gets the same
  // answer as one too long.
  EXPECT_EQ(
      status_of(raw_request(monitor_->port(), "POST /api/control/start HTTP/1.1\r\n" + host +
                                                  "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")),
      413);
  {
    // A body that stops short of its length holds the connection for the head's time only.
    Socket slow(monitor_->port());
    const std::string body = run.dump();
    // The length announced is one byte more than is sent, so the server waits for a byte that does
    // not come. Everything else is good, and the JSON is complete: a server that acted on what it
    // had would start a run, which nothing_ran() below would find.
    slow.send("POST /api/control/start HTTP/1.1\r\n" + host + "Cookie: " + cookie + "\r\nOrigin: " + origin_ +
              "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Length: " + std::to_string(body.size() + 1) +
              "\r\n\r\n" + body);
    EXPECT_EQ(status_of(slow.receive(answer_limit)), 408);
  }
  // This has to stand before the accepted start below, which does leave a catalogue entry and a
  // file.
  nothing_ran();
  // The page's own change goes through.
  const auto r = post("/api/control/start", run, cookie);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(ended(cookie)["status"], 0);
}

TEST_F(MonitorControl, FailedLoginsAreBoundedPerAddressAndInAll) {
  start();
  const auto login = [&](const std::string& from, const std::string& token) {
    Socket s(monitor_->port(), "127.0.0.1", from);
    s.send("GET /?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(monitor_->port()) +
           "\r\nConnection: close\r\n\r\n");
    return s.receive(answer_limit);
  };
  const std::string wrong(64, '0');
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(login("127.0.0.2", wrong)), 401) << i;
  // The sixth within the minute is refused, the right token too, with the time to wait.
  for (const std::string& t : {wrong, token_}) {
    // The right token is refused as well, so the bound is applied before the token is compared.
    // Otherwise the differing answers would tell a guesser over the bound that a guess was right.
    const std::string answer = login("127.0.0.2", t);
    EXPECT_EQ(status_of(answer), 429) << answer;
    EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
  }
  // Another address may still log in; failures from many addresses end in a bound for all.
  EXPECT_EQ(status_of(login("127.0.0.3", token_)), 303);
  for (int a = 4; a < 7; ++a)
    for (int i = 0; i < 5; ++i) login("127.0.0." + std::to_string(a), wrong);
  const std::string answer = login("127.0.0.9", token_);
  EXPECT_EQ(status_of(answer), 429) << answer;
}

TEST_F(MonitorControl, OnlyTheToolkitsProgramsWithTheirOperandsStart) {
  start();
  const std::string cookie = log_in();
  // The rows cover a program that is not on offer, a path in place of a name, and operands that
  // are a path, look like an option, are no number or zero, or are too few, too many or of the
  // wrong JSON type. The 1 without quotes is refused though "1" is taken.
  const std::vector<json> refused{
      {{"program", "rm"}, {"args", {"-rf", "."}}},
      {{"program", "/bin/sh"}, {"args", {"-c", "true"}}},
      {{"program", "../grab_plain_tagged_dense"}, {"args", {"r", "1"}}},
      {{"program", "daq_run"}, {"args", {"grab_plain_tagged_dense", "r", "1"}}},
      {{"program", "frame_info"}, {"args", {"x"}}},
      {{"program", "grab_plain_tagged_dense"}, {"args", {"../r", "1"}}},
      {{"program", "grab_plain_tagged_dense"}, {"args", {"-h", "1"}}},
      {{"program", "grab_plain_tagged_dense"}, {"args", {"r", "x"}}},
      {{"program", "grab_plain_tagged_dense"}, {"args", {"r", "0"}}},
      {{"program", "grab_plain_tagged_dense"}, {"args", {"r"}}},
      {{"program", "grab_plain_tagged_dense"}, {"args", {"r", "1", "2"}}},
      {{"program", "noise_scan"}, {"args", {"r", "1"}}},
      {{"program", "noise_map"}, {"args", {"x"}}},
      {{"program", "noise_mask"}, {"args", {"-1"}}},
      {{"program", "grab_plain_tagged_dense"}, {"args", {"r", 1}}},
      {{"program", 3}},
  };
  for (const json& body : refused) {
    const auto r = post("/api/control/start", body, cookie);
    ASSERT_TRUE(r);
    // The status is 400, which tells a request that is malformed from the 409 of one that merely
    // comes while another run is going.
    EXPECT_EQ(r->status, 400) << body.dump() << ": " << r->body;
  }
  nothing_ran();
}

TEST_F(MonitorControl, OneRunAtATimeAndAStopKeepsWholeFrames) {
  pace_card(*this, 0.3);
  start();
  const std::string cookie = log_in();
  // At this pace 100000 frames do not end within the test, so only the stop can end the run. The
  // note begins with a dash to show that it reaches the catalogue as text and is not taken for an
  // option on the way.
  const json run = {
      {"program", "grab_plain_tagged_dense"}, {"args", {"long", "100000"}}, {"note", "-v to stop"}};
  ASSERT_EQ(post("/api/control/start", run, cookie)->status, 200);
  // A second, from the page or while the program holds the lock.
  json s;
  // The 200 says that the run was started, not that its program has the lock yet, so the checks
  // that name the holder wait for it.
  ASSERT_TRUE(eventually([&] {
    s = state(cookie);
    return !s["holder"].is_null();
  }));
  EXPECT_NE(s["holder"].get<std::string>().find("grab_plain_tagged_dense long 100000"), std::string::npos)
      << s;
  // The run goes at the priority the monitor was started with, not the lower one the monitor
  // takes for itself.
  EXPECT_EQ(nice_of(s["running"]["pid"].get<long>()), nice_of(::getpid()));
  // On an idle monitor this start would be accepted, so the 409 can only mean that the card is
  // busy.
  const json second = {{"program", "noise_scan"}, {"args", {"1"}}};
  const auto busy = post("/api/control/start", second, cookie);
  EXPECT_EQ(busy->status, 409);
  EXPECT_NE(busy->body.find("grab_plain_tagged_dense long 100000"), std::string::npos) << busy->body;
  EXPECT_EQ(
      post("/api/control/config", {{"name", "adc.dro"}, {"content", "x\n"}, {"base", ""}}, cookie)->status,
      409);
  const fs::path file = path() / "long_raw_d_100000.bin";
  // Waiting for the first 168960 bytes gives the remainder check after the stop something to
  // check: an empty file would pass it, as 0 % 168960 is 0 too.
  ASSERT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) >= 168960; }));
  ASSERT_EQ(post("/api/control/stop", json::object(), cookie)->status, 200);
  const json last = ended(cookie);
  // 130 is 128 + 2, the usual status for an end by SIGINT, which has the number 2.
  EXPECT_EQ(last["status"], 130) << last;
  EXPECT_FALSE(last["complete"]);
  EXPECT_EQ(fs::file_size(file) % 168960, 0u);
  // The catalogue has it as the page started it, ended by SIGINT.
  const support::Result list =
      support::run_in(path(), {support::program_path("daq_run"), "--list", "--json"});
  // The list holds one JSON object a run, and parse() throws on anything after the first. This
  // therefore also shows that the refused second start left no entry.
  const json recorded = json::parse(list.out);
  EXPECT_EQ(recorded["note"], "-v to stop");
  EXPECT_EQ(recorded["exit_status"], 130) << list.out;
  // What the page did, in the catalogue's actions: from where, by which session, never a secret.
  const std::string session = state(cookie)["session"];
  std::vector<catalogue::ActionRecord> actions =
      catalogue::Catalogue::open_read_only(path() / "runs.sqlite").actions();
  // The actions come newest first. Reversed, they read in the order in which they happened.
  std::reverse(actions.begin(), actions.end());
  std::string seen;
  for (const catalogue::ActionRecord& a : actions) {
    seen += a.what + "|" + a.address + "|" + a.detail + "|" + a.session + "\n";
    EXPECT_EQ(a.login.size(), 16u);
    EXPECT_EQ(a.session.size(), 16u);
  }
  // The comparison is with the whole text, so the start and the configuration change refused above
  // must have left no action. The session is the same in all three lines, as one login did
  // everything.
  EXPECT_EQ(seen, "login|127.0.0.1||" + session +
                      "\nstart|127.0.0.1|grab_plain_tagged_dense long 100000 -- -v to stop|" + session +
                      "\nstop|127.0.0.1|grab_plain_tagged_dense long 100000|" + session + "\n");
  EXPECT_EQ(seen.find(token_), std::string::npos);
  // Only the part after '=' is searched for, since the cookie's name is no secret and a search for
  // the whole pair would miss the value standing alone.
  EXPECT_EQ(seen.find(cookie.substr(cookie.find('=') + 1)), std::string::npos);
}

TEST_F(MonitorControl, ARunStartedByHandIsNamedAndLeftToItsTerminal) {
  pace_card(*this, 0.3);
  // The program is started directly, not through daq_run, and before the monitor, which can know
  // of it only by the lock it holds.
  support::Child by_hand(path(), {support::program_path("grab_plain_tagged_dense"), "hand", "100000"});
  ASSERT_TRUE(eventually([&] { return fs::exists(path() / "hand_raw_d_100000.bin"); }));
  start();
  const std::string cookie = log_in();
  json s;
  ASSERT_TRUE(eventually([&] {
    s = state(cookie);
    return !s["holder"].is_null();
  }));
  EXPECT_NE(s["holder"].get<std::string>().find("grab_plain_tagged_dense hand 100000"), std::string::npos);
  // The counterpart is the restart test, where a run started from the page by an earlier monitor
  // counts as ours. This one does not, so the stop below is refused and the recorder goes on.
  EXPECT_FALSE(s["holder_ours"]);
  const auto start_run = post("/api/control/start", {{"program", "noise_scan"}, {"args", {"1"}}}, cookie);
  EXPECT_EQ(start_run->status, 409);
  EXPECT_NE(start_run->body.find("hand 100000"), std::string::npos) << start_run->body;
  const auto stop = post("/api/control/stop", json::object(), cookie);
  EXPECT_EQ(stop->status, 409) << stop->body;
  // Nor does the configuration change under it.
  const std::string adc = support::read_file(path() / "adc.dro");
  // The base is the hash of the file as it stands, so the change is not stale. As a stale base
  // gives 409 too, the message is checked as well, to show that it was the lock that refused.
  const auto change =
      post("/api/control/config",
           {{"name", "adc.dro"}, {"content", "0x1\n"}, {"base", catalogue::hash_of(adc)}}, cookie);
  EXPECT_EQ(change->status, 409) << change->body;
  EXPECT_NE(change->body.find("held by grab_plain_tagged_dense hand 100000"), std::string::npos)
      << change->body;
  EXPECT_EQ(support::read_file(path() / "adc.dro"), adc);
  EXPECT_TRUE(by_hand.running());
  EXPECT_FALSE(fs::exists(path() / "hotpixel0.dro"));
}

TEST_F(MonitorControl, AConfigurationIsWrittenWholeFromWhatWasShownAndNeverThroughALink) {
  const fs::path elsewhere = path() / "elsewhere";
  fs::create_directories(elsewhere);
  support::write_file(elsewhere / "frame.dro", "kept\n");
  // The working directory may already hold a frame.dro, and create_symlink fails where the name is
  // taken.
  fs::remove(path() / "frame.dro");
  fs::create_symlink(elsewhere / "frame.dro", path() / "frame.dro");
  start();
  const std::string cookie = log_in();
  auto c = monitor_->client();
  const json shown = json::parse(c->Get("/api/control/config", {{"Cookie", cookie}})->body);
  std::map<std::string, json> files;
  for (const json& f : shown["files"]) files[f["name"]] = f;
  ASSERT_EQ(files.size(), 3u);
  const std::string adc = support::read_file(path() / "adc.dro");
  EXPECT_EQ(files["adc.dro"]["content"], adc);
  // This hash is what the page sends back as the base of a change. If the file has changed in the
  // meantime the two differ, and the change is refused instead of overwriting what nobody was
  // shown.
  EXPECT_EQ(files["adc.dro"]["hash"], catalogue::hash_of(adc));
  EXPECT_TRUE(files["frame.dro"]["content"].is_null());
  EXPECT_NE(files["frame.dro"]["problem"].get<std::string>().find("symbolic link"), std::string::npos);

  struct Case {
    json body;
    int status;
  };
  // 409 stands for a file that is not in the state the change assumes, 404 for a name that is not
  // one of the files on offer, and 400 for content that cannot be taken. The last two rows carry
  // the right base, so that only their content can be refused.
  const std::vector<Case> refused{
      {{{"name", "frame.dro"}, {"content", "x\n"}, {"base", ""}}, 409},  // a link
      {{{"name", "adc.dro"}, {"content", "x\n"}, {"base", catalogue::hash_of("other")}},
       409},                                             // changed since
      {{{"name", "adc.dro"}, {"content", "x\n"}}, 409},  // no base
      {{{"name", "emulator.conf"}, {"content", "x\n"}, {"base", ""}}, 404},
      {{{"name", "../adc.dro"}, {"content", "x\n"}, {"base", ""}}, 404},
      {{{"name", "adc.dro"}, {"content", std::string(70000, 'x')}, {"base", catalogue::hash_of(adc)}}, 400},
      {{{"name", "adc.dro"}, {"content", 5}, {"base", catalogue::hash_of(adc)}}, 400},
  };
  for (const Case& k : refused) {
    const auto r = post("/api/control/config", k.body, cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.body.dump().substr(0, 100) << ": " << r->body;
  }
  EXPECT_EQ(support::read_file(path() / "adc.dro"), adc);
  EXPECT_EQ(support::read_file(elsewhere / "frame.dro"), "kept\n");
  // Both checks are needed. A write through the link would change the file elsewhere, while a new
  // file renamed into place would leave that one alone and replace the link.
  EXPECT_TRUE(fs::is_symlink(path() / "frame.dro"));

  const std::string changed = adc + "0x00200001\n";
  const auto r = post("/api/control/config",
                      {{"name", "adc.dro"}, {"content", changed}, {"base", catalogue::hash_of(adc)}}, cookie);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(support::read_file(path() / "adc.dro"), changed);
  const json after = json::parse(c->Get("/api/control/config", {{"Cookie", cookie}})->body);
  const json& history = after["files"][0]["history"];
  // One change makes two versions: the content it replaced is kept as well, though the page did
  // not write it, so that it can be fetched again by its hash. The newest comes first.
  ASSERT_EQ(history.size(), 2u) << history;
  EXPECT_EQ(history[0]["hash"], catalogue::hash_of(changed));
  EXPECT_EQ(history[1]["hash"], catalogue::hash_of(adc));
  const auto old = c->Get("/api/control/version?hash=" + catalogue::hash_of(adc), {{"Cookie", cookie}});
  EXPECT_EQ(json::parse(old->body)["content"], adc);
  const std::vector<catalogue::ActionRecord> actions =
      catalogue::Catalogue::open_read_only(path() / "runs.sqlite").actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front().what, "config");
  EXPECT_EQ(actions.front().detail,
            "adc.dro " + catalogue::hash_of(adc) + " -> " + catalogue::hash_of(changed));
}

TEST_F(MonitorControl, PlansAreReadWithTheirLinesAndAStopStopsTheirRun) {
  pace_card(*this, 0.3);
  fs::create_directories(path() / "plans");
  const std::vector<std::pair<std::string, std::string>> plans{
      {"long",
       "# a long run, then one that never comes\nrun grab_plain_tagged_dense p 100000 -- long\n"
       "pause 1\nrun noise_scan 1\n"},
      {"pause", "pause 0\n"},
      {"word", "run noise_scan 1\nwait 3\n"},
      {"operands", "\n\nrun noise_mask\n"},
      {"note", "pause 3 -- a note\n"},
      {"empty", "# nothing\n"},
      {"control", "run noise_scan 1\x01\n"},
  };
  for (const auto& [name, text] : plans) support::write_file(path() / "plans" / (name + ".plan"), text);
  // This file is missing from the expected map below, and the maps are compared whole, so a hidden
  // file must not be listed at all, not even with an error.
  support::write_file(path() / "plans" / ".hidden.plan", "pause 1\n");
  // The link leads to a file that has no end, so reading it through the link would not finish.
  fs::create_symlink("/dev/zero", path() / "plans" / "zero.plan");
  ASSERT_EQ(::mkfifo((path() / "plans" / "fifo.plan").c_str(), 0644), 0);  // opening it would block
  start();
  const std::string cookie = log_in();
  std::map<std::string, std::string> errors;
  const json listed = state(cookie);
  ASSERT_TRUE(listed.is_object()) << monitor_->err();
  for (const json& p : listed["plans"]) errors[p["name"]] = p["error"];
  // The numbers after the colon are lines of the file, blank ones included: in "operands" two
  // empty lines come first and the error is at 3. A plan with an error stays in the list with its
  // reason, and an empty string means that it can be started.
  const std::map<std::string, std::string> expected{
      {"control", "plans/control.plan:1: a control character"},
      {"empty", "plans/empty.plan: no steps"},
      {"long", ""},
      {"note", "plans/note.plan:1: a pause takes no note"},
      {"operands", "plans/operands.plan:3: noise_mask takes THRESHOLD"},
      {"pause", "plans/pause.plan:1: a pause is \"pause SECONDS\", 1 to 86400"},
      {"word",
       "plans/word.plan:2: a step is \"run PROGRAM OPERANDS... [-- NOTE]\" or \"pause SECONDS\", not "
       "\"wait\""},
      {"zero", "plans/zero.plan: a symbolic link: not read"},
      {"fifo", "plans/fifo.plan: not a regular file"},
  };
  EXPECT_EQ(errors, expected);
  // A plan that is listed but has an error gives 400. A name that is not in the list gives 404,
  // and so does a path that would lead to a plan that exists.
  EXPECT_EQ(post("/api/control/plan/start", {{"name", "word"}}, cookie)->status, 400);
  EXPECT_EQ(post("/api/control/plan/start", {{"name", "none"}}, cookie)->status, 404);
  EXPECT_EQ(post("/api/control/plan/start", {{"name", "../plans/long"}}, cookie)->status, 404);

  ASSERT_EQ(post("/api/control/plan/start", {{"name", "long"}}, cookie)->status, 200);
  const fs::path file = path() / "p_raw_d_100000.bin";
  ASSERT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) >= 168960; }));
  json s = state(cookie);
  EXPECT_EQ(s["plan"]["state"], "running");
  // Steps are counted from 0 and comments are not steps: the run stands on the second line of the
  // plan's file but is step 0.
  EXPECT_EQ(s["plan"]["at"], 0);
  // While it runs, nothing else starts: not a run, not another plan.
  EXPECT_EQ(post("/api/control/start", {{"program", "noise_scan"}, {"args", {"1"}}}, cookie)->status, 409);
  EXPECT_EQ(post("/api/control/plan/start", {{"name", "long"}}, cookie)->status, 409);
  // One request ends both the plan and the run of its current step. The run ends with the same
  // status 130 as after a stop of its own, and the plan does not go on to its pause.
  ASSERT_EQ(post("/api/control/plan/stop", json::object(), cookie)->status, 200);
  const json last = ended(cookie);
  EXPECT_EQ(last["status"], 130);
  s = state(cookie);
  EXPECT_EQ(s["plan"]["state"], "stopped");
  EXPECT_FALSE(fs::exists(path() / "hotpixel0.dro"));
  EXPECT_EQ(fs::file_size(file) % 168960, 0u);
}

TEST_F(MonitorControl, ARunGoesOnThroughAMonitorsRestartAndTheNextOneStopsIt) {
  pace_card(*this, 0.3);
  start();
  std::string cookie = log_in();
  ASSERT_EQ(
      post("/api/control/start", {{"program", "grab_plain_tagged_dense"}, {"args", {"on", "100000"}}}, cookie)
          ->status,
      200);
  const fs::path file = path() / "on_raw_d_100000.bin";
  ASSERT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) >= 168960; }));
  monitor_->process().stop(SIGTERM);
  monitor_.reset();
  // The run goes on without the monitor, and a new one finds it by the lock and may stop it.
  const std::uintmax_t before = fs::file_size(file);
  // Growth past the size read after the monitor's end is the proof that the recorder is still
  // writing. That the file exists would not show it.
  ASSERT_TRUE(eventually([&] { return fs::file_size(file) > before; }));
  // The new monitor prints a token of its own, which start() reads, and the test logs in again for
  // a new cookie.
  start();
  cookie = log_in();
  json s = state(cookie);
  ASSERT_FALSE(s["holder"].is_null()) << s;
  EXPECT_TRUE(s["holder_ours"]) << s;
  const auto stop = post("/api/control/stop", json::object(), cookie);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200) << stop->body;
  // The end is looked for in the catalogue and not in the monitor's state, which shows that the
  // run's exit status was recorded although the monitor that started it was gone by then.
  ASSERT_TRUE(eventually([&] {
    const support::Result list =
        support::run_in(path(), {support::program_path("daq_run"), "--list", "--json"});
    return list.out.find("\"exit_status\":130") != std::string::npos;
  }));
  EXPECT_EQ(fs::file_size(file) % 168960, 0u);
  EXPECT_TRUE(state(cookie)["holder"].is_null());
}

// The changes of every monitor (set a reference, acknowledge an alarm) pass run control's login
// like its own POSTs, so that with it they are taken on a monitor shown to the network too.
TEST_F(MonitorControl, TheChangesOfEveryMonitorPassItsLoginOnAnyBind) {
  // A reference needs a recorded run to point to, so one of 20 frames is made first, without the
  // monitor. Its file, ref_raw_20.bin, is the one named in the target below.
  const support::Result ran =
      support::run_in(path(), {support::program_path("daq_run"), "grab_plain_tagged_sparse", "ref", "20"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  start({"--bind", "0.0.0.0"});
  const std::string cookie = log_in();
  const std::string target = "/api/reference?name=ref_raw_20.bin";
  // post() is of no use here, as it would fill in a CSRF token that a case leaves out and sends a
  // JSON body. This request has its name in the query and an empty body.
  const auto change = [&](httplib::Headers h) {
    auto c = monitor_->client();
    return c->Post(target, h, "", "text/plain");
  };
  const std::string csrf = state(cookie)["csrf"];
  struct Asked {
    const char* what;
    httplib::Headers headers;
    int status;
  } refused[] = {
      {"no login", {{"Origin", origin_}}, 401},
      {"no CSRF token", {{"Cookie", cookie}, {"Origin", origin_}}, 403},
      {"another site", {{"Cookie", cookie}, {"Origin", "http://evil.example"}, {"X-CSRF-Token", csrf}}, 403},
  };
  for (const Asked& a : refused) {
    const auto r = change(a.headers);
    ASSERT_TRUE(r) << a.what;
    EXPECT_EQ(r->status, a.status) << a.what << ": " << r->body;
  }
  // The history is read, not just the reference now in force, so a refused change that had been
  // set and taken back would show as well.
  EXPECT_TRUE(
      catalogue::Catalogue::open_read_only(path() / catalogue::default_file).reference_history().empty());
  const auto r = change({{"Cookie", cookie}, {"Origin", origin_}, {"X-CSRF-Token", csrf}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  const std::optional<catalogue::ReferenceRecord> ref =
      catalogue::Catalogue::open_read_only(path() / catalogue::default_file).reference("sparse/raw");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->file, "ref_raw_20.bin");
}

}  // namespace
}  // namespace monitortest
