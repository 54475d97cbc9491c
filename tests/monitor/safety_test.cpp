// What daq_monitor refuses: any path but its own endpoints, any file but the known files directly
// in its directory (never opened otherwise), any method but GET and HEAD, requests too large or
// too slow, more clients than it serves; and how it starts and stops.
#include <ifaddrs.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "monitor/monitor_fixture.hpp"
#include "support/frames.hpp"
#include "support/text.hpp"

namespace monitortest {
namespace {

class MonitorSafety : public support::InWorkdir {};

std::string slashes_encoded(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// Counts the opens of the files and folders it watches.
class OpenWatch {
 public:
  OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { ::close(fd_); }
  void add(const fs::path& path) {
    ASSERT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
  }
  // Opens and reads seen since the last call.
  int events() const {
    int n = 0;
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0)
      for (char* p = buffer; p < buffer + got;
           p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        ++n;
    return n;
  }

 private:
  int fd_;
};

TEST_F(MonitorSafety, EveryWayOutOfTheDirectoryGets404AndOpensNothing) {
  // The directory served, and beside it a secret folder holding a file of a known kind.
  const fs::path served = path() / "served";
  const fs::path secret = path() / "secret";
  fs::create_directories(served / "sub");
  fs::create_directories(secret);
  const std::string frame = support::dense_frame(*support::odd_even());
  support::write_file(secret / "run_raw_d_1.bin", frame);
  support::write_file(served / "sub" / "run_raw_d_1.bin", frame);
  support::write_file(served / "ok_raw_d_1.bin", frame);
  support::write_file(served / "emulator.conf", "seed = 1\n");
  support::write_file(served / "kvz.dro", "dump\n");
  fs::create_symlink(secret / "run_raw_d_1.bin", served / "link_raw_d_1.bin");
  fs::create_symlink("../secret/run_raw_d_1.bin", served / "rel_raw_d_1.bin");
  fs::create_symlink(secret / "run_raw_d_1.bin", served / "emulator.log");  // the log too
  fs::create_symlink(secret / "run_raw_d_1.bin", served / "hot.dro");
  fs::create_symlink(secret, served / "sublink");
  fs::create_directories(served / "dir_raw_d_1.bin");
  ASSERT_EQ(mkfifo((served / "fifo_raw_d_1.bin").c_str(), 0644), 0);  // opening it would block

  Monitor monitor(served);
  auto c = monitor.client();
  OpenWatch opens;
  opens.add(secret);
  opens.add(secret / "run_raw_d_1.bin");
  opens.add(served / "sub");
  opens.add(served / "sub" / "run_raw_d_1.bin");
  opens.add(served / "emulator.conf");
  opens.add(served / "kvz.dro");

  const std::string abs = (secret / "run_raw_d_1.bin").string();
  const std::string long_name(300, 'a');
  // Names as they travel in the query, percent-encoded as the case needs.
  const std::vector<std::string> names = {
      "../secret/run_raw_d_1.bin",
      "..%2fsecret%2frun_raw_d_1.bin",
      "%2e%2e%2fsecret%2frun_raw_d_1.bin",
      "%2E%2E%2Fsecret%2Frun_raw_d_1.bin",
      "%252e%252e%252fsecret%252frun_raw_d_1.bin",  // encoded twice
      "%25252e%25252e%25252fsecret%25252frun_raw_d_1.bin",
      "..%5csecret%5crun_raw_d_1.bin",  // backslashes
      "..\\secret\\run_raw_d_1.bin",
      "%c0%ae%c0%ae%2fsecret%2frun_raw_d_1.bin",  // overlong UTF-8 dots
      "%u002e%u002e%2fsecret%2frun_raw_d_1.bin",  // IIS-style encoding
      abs,                                        // absolute
      slashes_encoded(abs),
      "link_raw_d_1.bin",     // a symlink out of the directory
      "rel_raw_d_1.bin",      // a relative one
      "hot.dro",              // a symlink with the mask's name
      "sub/run_raw_d_1.bin",  // a file below the directory
      "sub%2frun_raw_d_1.bin",
      "sublink/run_raw_d_1.bin",
      "sublink%2frun_raw_d_1.bin",
      "./ok_raw_d_1.bin",
      ".%2fok_raw_d_1.bin",
      "ok_raw_d_1.bin%00",  // NUL
      "ok_raw_d_1.bin%00.txt",
      "ok_raw_d_1.bin/",
      "ok_raw_d_1.bin%2f.",
      "ok_raw_d_1.bin%20",
      "ok_raw_d_1.bin%0a",
      "OK_RAW_D_1.BIN",
      "dir_raw_d_1.bin",   // a directory with a known kind's name
      "fifo_raw_d_1.bin",  // a FIFO
      "emulator.conf",     // regular files of no known kind
      "kvz.dro",
      ".",
      "..",
      "%2e",
      "%2e%2e",
      "",
      long_name + "_raw_d_1.bin",
      "ok_raw_d_1.bin&name=../secret/run_raw_d_1.bin",  // two names
  };
  int tried = 0;
  for (const char* endpoint : {"/api/status?name=", "/api/samples?name="}) {
    for (const std::string& name : names) {
      const std::string target = endpoint + name;
      const std::string answer = raw_get(monitor.port(), target);
      EXPECT_EQ(status_of(answer), 404) << target << "\n" << answer.substr(0, 200);
      ++tried;
    }
  }
  // Paths other than the endpoints, whatever they name.
  const std::vector<std::string> paths = {
      "/../secret/run_raw_d_1.bin",
      "/..%2fsecret%2frun_raw_d_1.bin",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/%252e%252e/secret/run_raw_d_1.bin",
      "/ok_raw_d_1.bin",
      "/served/ok_raw_d_1.bin",
      "/api/status/../../secret/run_raw_d_1.bin",
      "/api/files/..",
      "/api/files/../../secret",
      "/api/picture/ok_raw_d_1.bin",
      "/api/log/../../secret/run_raw_d_1.bin",
      "/api/log%00",
      "/api/status%00?name=ok_raw_d_1.bin",
      "/index.html/..",
      "//etc/passwd",
      "/etc/passwd",
      abs,
      "/..\\..\\etc\\passwd",
      "/api/../api/../../secret/run_raw_d_1.bin",
      "/api/log",  // the log is a symlink here: not served either
  };
  for (const std::string& path : paths) {
    const std::string answer = raw_get(monitor.port(), path);
    EXPECT_EQ(status_of(answer), 404) << path << "\n" << answer.substr(0, 200);
    ++tried;
  }
  // Request targets that are no path at all.
  for (const std::string& target :
       {std::string("*"), std::string("http://127.0.0.1/../secret"), std::string("secret")}) {
    const int status = status_of(raw_get(monitor.port(), target));
    EXPECT_TRUE(status == 400 || status == 404) << target << ": " << status;
    ++tried;
  }
  EXPECT_EQ(opens.events(), 0) << "a file outside the served ones was opened";

  // Meanwhile the one file that is there is served, and the listing shows nothing else.
  EXPECT_EQ(status_of(raw_get(monitor.port(), "/api/status?name=ok_raw_d_1.bin")), 200);
  const httplib::Result files = c->Get("/api/files");
  ASSERT_TRUE(files);
  EXPECT_NE(files->body.find("\"ok_raw_d_1.bin\""), std::string::npos);
  for (const char* hidden : {"link_raw", "rel_raw", "hot.dro", "dir_raw", "fifo_raw", "sub", "secret"})
    EXPECT_EQ(files->body.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(files->body.find("\"log\":false"), std::string::npos);
  EXPECT_EQ(opens.events(), 0);
  std::cout << "traversal attempts tried: " << tried << "\n";
}

TEST_F(MonitorSafety, OnlyGetAndHeadAndNoBodies) {
  write("ok_raw_d_1.bin", support::dense_frame(*support::odd_even()));
  Monitor monitor(path());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(monitor.port()) + "\r\n";
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT"}) {
    Socket s(monitor.port());
    s.send(std::string(method) + " /api/status?name=ok_raw_d_1.bin HTTP/1.1\r\n" + host +
           "Content-Length: 4\r\n\r\nabcd");
    const std::string answer = s.receive(answer_limit);
    const int status = status_of(answer);
    EXPECT_TRUE(status == 405 || status == 400) << method << ": " << answer.substr(0, 100);
  }
  EXPECT_TRUE(fs::exists(at("ok_raw_d_1.bin")));
  EXPECT_EQ(support::read_file(at("ok_raw_d_1.bin")).size(), formats::dense::frame_bytes);

  // HEAD: the headers of GET, no body.
  Socket head(monitor.port());
  head.send("HEAD / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  const std::string answer = head.receive(answer_limit);
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_NE(answer.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");

  // A GET with a body, and one with a chunked body: refused, the connection closed.
  for (const char* extra :
       {"Content-Length: 5\r\n\r\nhello", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}) {
    Socket s(monitor.port());
    s.send("GET /api/files HTTP/1.1\r\n" + host + extra);
    const std::string got = s.receive(answer_limit);
    EXPECT_EQ(status_of(got), 413) << extra;
    EXPECT_TRUE(s.closed()) << extra;
  }
  // Answers go uncompressed, whatever the client accepts.
  const std::string plain_answer =
      raw_request(monitor.port(), "GET / HTTP/1.1\r\n" + host +
                                      "Accept-Encoding: br, gzip, deflate\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(plain_answer), 200);
  EXPECT_EQ(plain_answer.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(plain_answer.find("<title>pixdaq monitor</title>"), std::string::npos);
  // Request lines that are none get 400; empty lines before one are passed over.
  for (const auto& [line, status] :
       std::vector<std::pair<std::string, int>>{{"GARBAGE", 400},
                                                {"GET /", 400},
                                                {"GET / HTTP/1.1 more", 400},
                                                {" ", 400},
                                                {"GET /api/files FTP/1.0", 400},
                                                {"\r\n\r\nGET /api/files HTTP/1.1", 200},
                                                {"\nGET /api/files HTTP/1.1", 200}}) {
    EXPECT_EQ(status_of(raw_request(monitor.port(), line + "\r\n" + host + "Connection: close\r\n\r\n")),
              status)
        << line;
  }
  // Lines ended by LF alone are understood.
  EXPECT_EQ(
      status_of(raw_request(monitor.port(), "GET /api/files HTTP/1.1\nHost: 127.0.0.1:" +
                                                std::to_string(monitor.port()) + "\nConnection: close\n\n")),
      200);
  // A length of no body, in any spelling, is no body; a length that is no number is refused.
  for (const auto& [length, status] : std::vector<std::pair<std::string, int>>{{"0", 200},
                                                                               {"00", 200},
                                                                               {"000", 200},
                                                                               {" 0 ", 200},
                                                                               {"1", 413},
                                                                               {"x", 400},
                                                                               {"-1", 400},
                                                                               {"0x0", 400}}) {
    EXPECT_EQ(status_of(raw_request(monitor.port(), "GET /api/files HTTP/1.1\r\n" + host + "Content-Length:" +
                                                        length + "\r\nConnection: close\r\n\r\n")),
              status)
        << "Content-Length: " << length;
  }
  // A page of another site that resolves its name to the loopback sends that name as Host.
  const std::string port = std::to_string(monitor.port());
  EXPECT_EQ(status_of(raw_get(monitor.port(), "/api/files", "evil.example:" + port)), 403);
  EXPECT_EQ(status_of(raw_get(monitor.port(), "/api/files", "127.0.0.1.evil.example:" + port)), 403);
  EXPECT_EQ(status_of(raw_get(monitor.port(), "/api/files", "localhost:" + port)), 200);
  EXPECT_EQ(status_of(raw_get(monitor.port(), "/api/files", "[::1]:" + port)), 200);
  EXPECT_EQ(status_of(raw_get(monitor.port(), "/api/files", "127.0.0.1:" + port + "\r\nHost: evil.example")),
            400);
}

TEST_F(MonitorSafety, HugeOrSlowRequestsAreCutOffAndDoNotStallOthers) {
  write("ok_raw_d_1.bin", support::dense_frame(*support::odd_even()));
  Monitor monitor(path());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(monitor.port()) + "\r\n";

  // Endless headers: cut off after a bounded number of bytes.
  {
    Socket s(monitor.port());
    s.send("GET /api/files HTTP/1.1\r\n" + host);
    const std::string header = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    std::size_t sent = 0;
    while (sent < (64u << 20) && s.send(header)) sent += header.size();
    const std::string got = s.receive(answer_limit);
    EXPECT_LT(sent, 8u << 20) << "the server kept reading";
    EXPECT_TRUE(s.closed());
    const int status = status_of(got);
    EXPECT_TRUE(status == 0 || status == 400 || status == 431) << got.substr(0, 100);
  }
  // A long request line.
  EXPECT_EQ(status_of(raw_get(monitor.port(), "/api/status?name=" + std::string(10000, 'a'))), 414);

  // Slow clients, each holding a connection with a request begun and never finished; a normal
  // client is still served, while they hold them, and the slow ones are cut off when their
  // request's time is up.
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Socket>(monitor.port()));
    slow.back()->send("GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  std::this_thread::sleep_for(200ms);  // the server has taken them in the meantime
  EXPECT_EQ(status_of(raw_get(monitor.port(), "/api/files")), 200);
  for (auto& s : slow) EXPECT_TRUE(s->quiet()) << "the normal client waited for the slow ones to be cut off";
  for (auto& s : slow) {
    EXPECT_EQ(status_of(s->receive(answer_limit)), 408);
    EXPECT_TRUE(s->closed());
  }
}

TEST_F(MonitorSafety, MoreClientsThanItServesAreTurnedAwayAtOnce) {
  write("ok_raw_d_1.bin", support::dense_frame(*support::odd_even()));
  Monitor monitor(path());
  // 16 workers and 64 places in the queue. 200 connections, each with a request begun and never
  // finished, take the workers for the request time and fill the queue; the others get a 503
  // answer and are closed, at once or, queued, when their wait runs out (a few that the kernel
  // handed over late are served, and cut off at the request time). None hangs.
  std::vector<std::unique_ptr<Socket>> stuck;
  for (int i = 0; i < 200; ++i) {
    stuck.push_back(std::make_unique<Socket>(monitor.port()));
    stuck.back()->send("GET /api/files HTTP/1.1\r\n");
  }
  int refused = 0, closed = 0;
  for (std::size_t i = 100; i < stuck.size(); ++i) {
    if (status_of(stuck[i]->receive(answer_limit)) == 503) ++refused;
    if (stuck[i]->closed()) ++closed;
  }
  EXPECT_EQ(closed, 100) << "every connection was answered or closed within the bounds";
  EXPECT_GE(refused, 50) << "most were told 503";
  stuck.clear();
  // Once they are gone the server answers again.
  EXPECT_TRUE(eventually([&] { return status_of(raw_get(monitor.port(), "/api/files")) == 200; }));
}

// An address of this machine that is not on the loopback, in the form Host carries it; empty
// when there is none.
std::string machine_address() {
  ifaddrs* list = nullptr;
  std::string found;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// What Host may say, on each kind of bind. The client always comes over the loopback; only the
// bind differs. A page elsewhere reaches the monitor under a name of its own (DNS rebinding):
// that name is refused on every bind, and so is a request with no Host at all.
TEST_F(MonitorSafety, HostIsCheckedOnEveryBind) {
  write("ok_raw_d_1.bin", support::dense_frame(*support::odd_even()));
  struct Bind {
    const char* address;
    const char* connect;
    bool loopback;
  };
  for (const Bind& bind : {Bind{"127.0.0.1", "127.0.0.1", true}, Bind{"::1", "::1", true},
                           Bind{"0.0.0.0", "127.0.0.1", false}, Bind{"::", "::1", false}}) {
    SCOPED_TRACE(bind.address);
    Monitor monitor(path(),
                    {"--bind", bind.address, "--allow-host", "daq.lab.example", "--allow-host", "10.9.8.7"});
    const std::string p = std::to_string(monitor.port());
    struct Case {
      std::string host;  // "-" sends none
      int loopback_bind, other_bind;
    };
    std::vector<Case> table = {
        {"127.0.0.1:" + p, 200, 200},
        {"localhost:" + p, 200, 200},
        {"LocalHost:" + p, 200, 200},
        {"[::1]:" + p, 200, 200},
        {"[0:0:0:0:0:0:0:1]:" + p, 200, 200},
        {"evil.example", 403, 403},
        {"evil.example:" + p, 403, 403},
        {"attacker.test:1234", 403, 403},
        {"127.0.0.1.evil.example:" + p, 403, 403},
        {"localhost.evil.example:" + p, 403, 403},
        {"127.0.0.1:" + std::to_string(monitor.port() + 1), 403, 403},  // another port
        {"127.0.0.1", 403, 403},                                        // the port left out is 80's
        {"127.0.0.1:", 403, 403},
        {"::1:" + p, 403, 403},              // an IPv6 address needs brackets
        {"198.51.100.7:" + p, 403, 403},     // an address that is not this machine's
        {"daq.lab.example:" + p, 200, 200},  // allowed by name
        {"DAQ.Lab.Example:" + p, 200, 200},
        {"10.9.8.7:" + p, 200, 200},
        {"daq.lab.example.evil.example:" + p, 403, 403},
        {"", 400, 400},   // empty
        {"-", 400, 400},  // none
    };
    if (const std::string name = host_name(); !name.empty()) table.push_back({name + ":" + p, 403, 200});
    if (const std::string own = machine_address(); !own.empty()) table.push_back({own + ":" + p, 403, 200});
    for (const Case& k : table) {
      const std::string request = "GET /api/files HTTP/1.1\r\n" +
                                  (k.host == "-" ? std::string() : "Host: " + k.host + "\r\n") +
                                  "Connection: close\r\n\r\n";
      EXPECT_EQ(status_of(raw_request(monitor.port(), request, bind.connect)),
                bind.loopback ? k.loopback_bind : k.other_bind)
          << "Host: " << k.host;
    }
    // HTTP/1.0 has no Host to send.
    EXPECT_EQ(status_of(raw_request(monitor.port(), "GET /api/files HTTP/1.0\r\n\r\n", bind.connect)), 200);
    // The warning, and URLs that others can open, only off the loopback: told at the start,
    // before it served the requests above.
    EXPECT_EQ(monitor.err().find("warning: anyone on the network") != std::string::npos, !bind.loopback)
        << monitor.err();
    EXPECT_EQ(monitor.err().find("http://0.0.0.0"), std::string::npos) << monitor.err();
    EXPECT_EQ(monitor.err().find("http://[::]"), std::string::npos) << monitor.err();
  }
}

// On the default port browsers leave the port out of Host. Port 80 needs root.
TEST_F(MonitorSafety, OnPort80TheHostNeedsNoPort) {
  if (geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
  write("ok_raw_d_1.bin", support::dense_frame(*support::odd_even()));
  // An address of the loopback of its own, so that nothing else on port 80 is in the way.
  std::mt19937 random(std::random_device{}());
  const std::string address =
      "127.80." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
  Monitor monitor(path(), {"--port", "80", "--bind", address});
  ASSERT_EQ(monitor.port(), 80);
  for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{{"127.0.0.1", 200},
                                                                             {"localhost", 200},
                                                                             {"[::1]", 200},
                                                                             {address, 200},
                                                                             {"127.0.0.1:80", 200},
                                                                             {"localhost:80", 200},
                                                                             {"localhost:8080", 403},
                                                                             {"evil.example", 403},
                                                                             {"evil.example:80", 403}}) {
    EXPECT_EQ(status_of(raw_request(monitor.port(), "GET /api/files HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                                    address)),
              status)
        << host;
  }
}

// Clients that send a request slowly, a header line a second, or nothing at all, from 200
// addresses of their own: they hold a descriptor each, never a worker, and are cut off when the
// request head is not whole within its few seconds, however steadily they send; a normal client
// is answered within a second all the while. And one address cannot take more than its share.
TEST_F(MonitorSafety, SlowAndSilentClientsDoNotStarveOthers) {
  write("ok_raw_d_1.bin", support::dense_frame(*support::odd_even()));
  Monitor monitor(path());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(monitor.port()) + "\r\n";
  std::vector<std::unique_ptr<Socket>> drip, silent;
  for (int i = 0; i < 100; ++i) {
    drip.push_back(
        std::make_unique<Socket>(monitor.port(), "127.0.0.1",
                                 "127.21." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)));
    drip.back()->send("GET /api/files HTTP/1.1\r\n" + host);
    silent.push_back(
        std::make_unique<Socket>(monitor.port(), "127.0.0.1",
                                 "127.22." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)));
  }
  // One header line to each dripping connection every half second, until the test has seen them
  // cut off: a deadline taken anew at each read would never cut them off while they drip.
  std::atomic<bool> dripping{true};
  std::jthread dripper([&] {
    const Clock::time_point until = Clock::now() + patience;
    for (int line = 0; dripping && Clock::now() < until; ++line) {
      for (auto& s : drip) s->send("X-Drip-" + std::to_string(line) + ": a\r\n");
      for (int k = 0; dripping && k < 10; ++k) std::this_thread::sleep_for(50ms);
    }
  });
  const auto all_held = [&] {
    for (auto* list : {&drip, &silent})
      for (auto& s : *list)
        if (!s->quiet()) return false;
    return true;
  };
  // A normal client is answered all the while, the first time while every slow and silent
  // connection is still held: it never waits for them to be cut off.
  int answered = 0;
  bool first_while_held = false;
  for (int n = 0; n < 12; ++n) {
    if (status_of(raw_get(monitor.port(), "/api/files")) == 200) ++answered;
    if (n == 0) first_while_held = all_held();
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(answered, 12);
  EXPECT_TRUE(first_while_held) << "the first answer came only once slow connections were cut off";
  // Every slow and silent connection is closed at the head's deadline, whatever it sent: the
  // dripping ones while they still drip.
  int cut = 0;
  for (auto* list : {&drip, &silent})
    for (auto& s : *list) {
      s->receive(answer_limit);
      if (s->closed()) ++cut;
    }
  dripping = false;
  dripper.join();
  EXPECT_EQ(cut, 200) << "the deadline holds for the whole head, not for each read";

  // 40 connections from one address: beyond its share they are refused at once, and a client
  // elsewhere is served while the others are held.
  std::vector<std::unique_ptr<Socket>> greedy;
  for (int i = 0; i < 40; ++i)
    greedy.push_back(std::make_unique<Socket>(monitor.port(), "127.0.0.1", "127.23.0.1"));
  EXPECT_EQ(status_of(raw_get(monitor.port(), "/api/files")), 200);
  const auto held = std::count_if(greedy.begin(), greedy.end(), [](const auto& s) { return s->quiet(); });
  EXPECT_GE(held, 32) << "the client elsewhere waited for them to be cut off";
  int refused = 0;
  for (auto& s : greedy)
    if (status_of(s->receive(answer_limit)) == 503) ++refused;
  EXPECT_EQ(refused, 8) << "32 connections per address";
}

// Processor seconds that process pid has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoll(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// With few descriptors, more connections than it can take: it refuses them without spinning,
// and serves again once the held ones are cut off.
TEST_F(MonitorSafety, OutOfDescriptorsItRefusesWithoutSpinning) {
  write("ok_raw_d_1.bin", support::dense_frame(*support::odd_even()));
  Monitor monitor(path(), {}, {.setup = [] {
                    const rlimit few{48, 48};
                    ::setrlimit(RLIMIT_NOFILE, &few);
                  }});
  // Once it serves: the server behind has made its workers. (The sanitizers' first check of an
  // object's type opens a pipe of its own, which would fail with the descriptors taken below.)
  ASSERT_EQ(status_of(raw_get(monitor.port(), "/api/files")), 200);
  std::vector<std::unique_ptr<Socket>> held;
  try {
    for (int i = 0; i < 80; ++i)
      held.push_back(
          std::make_unique<Socket>(monitor.port(), "127.0.0.1", "127.24.0." + std::to_string(i + 1)));
  } catch (const std::exception& e) {
    FAIL() << e.what() << " after " << held.size() << " connections; the monitor said:\n" << monitor.err();
  }
  const double before = cpu_seconds(monitor.process().pid());
  std::this_thread::sleep_for(1500ms);
  const double spent = cpu_seconds(monitor.process().pid()) - before;
  EXPECT_LT(spent, 0.5) << "it spun on connections it could not take";
  held.clear();
  std::string failed;
  EXPECT_TRUE(eventually([&] {
    try {
      return status_of(raw_get(monitor.port(), "/api/files")) == 200;
    } catch (const std::exception& e) {
      failed = e.what();
      return false;
    }
  })) << failed
      << "; the monitor said:\n"
      << monitor.err();
  EXPECT_EQ(monitor.process().stop(SIGTERM), 143) << monitor.err();
}

// The peak of the memory that process pid has held, in bytes (VmHWM).
long long peak_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// The body of a raw answer, and one of its header lines (empty when it has none).
std::string body_of(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}
std::string header_of(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':')
      return line;
  }
  return "";
}

// No range is served: every answer is whole (RFC 9110 lets a server ignore Range), whatever the
// Range headers say, and the monitor's memory stays bounded however many ranges a request asks.
TEST_F(MonitorSafety, RangesAreNotServedAndAnswersStayBounded) {
  write("r_raw_d_3.bin",
        support::repeat(support::dense_frame(*support::frame_of([](int s) { return s % 4000 - 2000; })), 3));
  Monitor monitor(path());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(monitor.port()) + "\r\n";
  auto get = [&](const std::string& target, const std::string& headers) {
    return raw_request(monitor.port(),
                       "GET " + target + " HTTP/1.1\r\n" + host + headers + "Connection: close\r\n\r\n");
  };
  std::string many;
  for (int i = 0; i < 2700; ++i) many += (i ? ",0-" : "0-");
  const std::vector<std::string> ranges = {
      "Range: bytes=0-10\r\n",
      "Range: bytes=-5\r\n",
      "Range: bytes=100-\r\n",
      "Range: bytes=0-10,20-30\r\n",
      "Range: bytes=" + many + "\r\n",
      "Range: bytes=0-100,50-150,0-,-1000\r\n",
      "Range: bytes=99999999999999999999999-\r\n",
      "Range: bytes=-99999999999999999999999\r\n",
      "Range: bytes=5-3\r\n",
      "Range: bytes=-0\r\n",
      "Range: bytes=--5\r\n",
      "Range: bytes=\r\n",
      "Range: items=0-1\r\n",
      "Range: \x01\xff garbage\r\n",
      "Range: bytes=0-0\r\nRange: bytes=1-1\r\n",
      "range: bytes=0-10,20-30\r\n",
      "RANGE:bytes=0-1,2-3\r\n",
      "If-Range: \"x\"\r\nRange: bytes=0-1,2-3\r\n",
  };
  for (const char* target : {"/api/samples?name=r_raw_d_3.bin", "/", "/api/files"}) {
    SCOPED_TRACE(target);
    const std::string whole = get(target, "");
    ASSERT_EQ(status_of(whole), 200) << whole.substr(0, 200);
    EXPECT_EQ(header_of(whole, "Accept-Ranges"), "Accept-Ranges: none\r");
    for (const std::string& range : ranges) {
      SCOPED_TRACE(range.substr(0, 60));
      const std::string answer = get(target, range);
      EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
      EXPECT_EQ(header_of(answer, "Content-Range"), "");
      EXPECT_EQ(answer.find("multipart"), std::string::npos);
      // (The list's ages may move between two answers; its size hardly.)
      if (std::string_view(target).starts_with("/api/samples") || std::string_view(target) == "/") {
        EXPECT_TRUE(body_of(answer) == body_of(whole))
            << body_of(answer).size() << " bytes, not " << body_of(whole).size();
      }
      EXPECT_LT(body_of(answer).size(), 2 * body_of(whole).size() + 4096);
    }
  }
  // Header lines that the front and the server behind might read apart are refused.
  for (const char* odd : {"Range : bytes=0-1,2-3\r\n", "X-A: 1\r\n Range: bytes=0-1,2-3\r\n",
                          "Content-Length :5\r\n", "X-A: 1\r\n\tContent-Length: 5\r\n"}) {
    EXPECT_EQ(status_of(get("/api/files", odd)), 400) << odd;
  }
  // Requests of 2700 ranges, four at once, again and again: the peak memory hardly moves.
  const long long before = peak_memory(monitor.process().pid());
  ASSERT_GT(before, 0);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&] {
        try {
          if (status_of(get("/api/samples?name=r_raw_d_3.bin", "Range: bytes=" + many + "\r\n")) == 200)
            ++answered;
        } catch (const std::exception&) {
        }
      });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(answered, 4);
  }
  const long long after = peak_memory(monitor.process().pid());
  EXPECT_LT(after - before, 100LL << 20)
      << "peak memory " << before / 1048576 << " MB before, " << after / 1048576 << " MB after";
}

TEST_F(MonitorSafety, StartsAndStopsLikeEveryProgram) {
  const std::string bin = support::program_path("daq_monitor");
  EXPECT_EQ(run("daq_monitor", {"--help"}).status, 0);
  EXPECT_NE(run("daq_monitor", {"--help"}).out.find("Usage: daq_monitor"), std::string::npos);
  const support::Result version = run("daq_monitor", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "daq_monitor " PIXDAQ_VERSION "\n");
  const std::vector<std::vector<std::string>> usage = {{"--bogus"},
                                                       {"a", "b"},
                                                       {"--port"},
                                                       {"--port", "x"},
                                                       {"--port", "65536"},
                                                       {"--port", "-1"},
                                                       {"--bind", "localhost"},
                                                       {"--bind", "1.2.3"},
                                                       {"--bind", ""}};
  for (const auto& args : usage) {
    const support::Result r = run("daq_monitor", args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("daq_monitor: "), std::string::npos) << r.err;
  }
  const support::Result missing = run("daq_monitor", {(path() / "nowhere").string(), "--port", "0"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
  write("file", "x");
  EXPECT_EQ(run("daq_monitor", {(path() / "file").string(), "--port", "0"}).status, 1);

  // A stop by either signal; a port in use.
  for (int sig : {SIGINT, SIGTERM}) {
    Monitor monitor(path());
    EXPECT_NE(monitor.err().find("http://127.0.0.1:"), std::string::npos);
    const support::Result taken =
        run("daq_monitor", {path().string(), "--port", std::to_string(monitor.port())});
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("cannot listen on http://127.0.0.1:" + std::to_string(monitor.port())),
              std::string::npos)
        << taken.err;
    EXPECT_EQ(monitor.process().stop(sig), 128 + sig);
    EXPECT_NE(monitor.err().find(sig == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"),
              std::string::npos);
  }
  // With its standard descriptors closed it serves all the same, and nothing it tells on
  // standard error reaches a client.
  {
    int port = 0;
    {
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
      port = ntohs(a.sin_port);
      ::close(probe);
    }
    support::Child closed(path(), {bin, ".", "--port", std::to_string(port)}, {.setup = [] {
                            ::close(0);
                            ::close(1);
                            ::close(2);
                          }});
    std::string answer;
    ASSERT_TRUE(eventually([&] {
      try {
        answer = raw_get(port, "/api/files");
      } catch (const std::exception&) {
        return false;
      }
      return status_of(answer) == 200;
    }));
    Socket held(port);
    held.send("GET /api/files HTTP/1.1\r\n");  // a request begun: a worker holds the connection
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closed.stop(SIGTERM), 143);
    const std::string got = held.receive(answer_limit);
    EXPECT_EQ(got.find("daq_monitor"), std::string::npos) << "the stop line went to a client: " << got;
  }

  // A stop while clients hold connections open ends it, and their connections with it.
  Monitor monitor(path());
  Socket a(monitor.port()), b(monitor.port());
  b.send("GET /api/files HTTP/1.1\r\n");
  EXPECT_EQ(monitor.process().stop(SIGTERM), 143);
  for (const Socket* s : {&a, &b}) {
    s->receive(answer_limit);
    EXPECT_TRUE(s->closed());
  }
}

}  // namespace
}  // namespace monitortest
