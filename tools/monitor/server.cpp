#include "tools/monitor/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/monitor/page.hpp"
#include "tools/monitor/views_js.hpp"
#include "tools/numbers.hpp"

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- JSON

// s as a JSON string; bytes that are not UTF-8 become U+FFFD.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // A well-formed UTF-8 sequence passes whole.
      const int n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      bool ok = n > 0 && i + static_cast<std::size_t>(n) <= s.size();
      for (int k = 1; ok && k < n; ++k)
        ok = (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0xc0) == 0x80;
      if (ok) {
        out.append(s.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  out += '"';
}

void put_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", x);
  out += text;
}

// A JSON object or array written in order; commas come by themselves.
class Json {
 public:
  Json& open(char bracket) {
    comma();
    out_ += bracket;
    first_.push_back(true);
    return *this;
  }
  Json& close(char bracket) {
    out_ += bracket;
    first_.pop_back();
    return *this;
  }
  Json& key(std::string_view k) {
    comma();
    put_string(out_, k);
    out_ += ':';
    pending_ = true;
    return *this;
  }
  Json& str(std::string_view v) {
    comma();
    put_string(out_, v);
    return *this;
  }
  Json& num(double v) {
    comma();
    put_number(out_, v);
    return *this;
  }
  Json& integer(long long v) {
    comma();
    out_ += std::to_string(v);
    return *this;
  }
  Json& boolean(bool v) {
    comma();
    out_ += v ? "true" : "false";
    return *this;
  }
  Json& null() {
    comma();
    out_ += "null";
    return *this;
  }
  Json& raw(const nlohmann::json& v) {
    comma();
    out_ += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  void comma() {
    if (pending_) {
      pending_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  std::string out_;
  std::vector<bool> first_;
  bool pending_ = false;
};

void put_file(Json& j, const FileInfo& f) {
  j.key("name").str(f.name);
  j.key("kind").str(formats::kind_name(f.kind));
  j.key("size").integer(f.size);
  j.key("frames").integer(f.frames);
  j.key("events").integer(f.events);
  j.key("values").integer(f.values);
  j.key("holds_frames").boolean(formats::holds_frames(f.kind));
  j.key("state").str(state_name(f.state));
  j.key("problem").str(f.problem);
  j.key("growing").boolean(f.growing);
  j.key("age").num(f.age);
  j.key("stamp").str(std::to_string(f.size) + "-" + std::to_string(f.mtime_ns));
  j.key("mtime_ns").integer(f.mtime_ns);
}

void put_stats(Json& j, const tools::Stats& s) {
  j.open('{');
  j.key("count").integer(s.count);
  j.key("mean").num(s.mean);
  j.key("rms").num(s.rms());
  j.key("min").num(s.count ? s.min : NAN);
  j.key("max").num(s.count ? s.max : NAN);
  j.close('}');
}

std::string files_json(const std::string& dir, const std::vector<FileInfo>& files, bool truncated, bool log,
                       Watcher& watcher) {
  const std::vector<Recorder> recorders = watcher.recorders();
  // The file that grew last: the newest frame file, else the newest of any kind.
  const FileInfo* selected = nullptr;
  for (const FileInfo& f : files) {
    const bool frames = formats::holds_frames(f.kind);
    if (!selected || (frames && !formats::holds_frames(selected->kind)) ||
        (frames == formats::holds_frames(selected->kind) && f.mtime_ns > selected->mtime_ns))
      selected = &f;
  }
  Json j;
  j.open('{');
  j.key("dir").str(dir);
  j.key("selected");
  if (selected)
    j.str(selected->name);
  else
    j.null();
  j.key("truncated").boolean(truncated);
  j.key("log").boolean(log);
  j.key("files").open('[');
  for (const FileInfo& f : files) {
    j.open('{');
    put_file(j, f);
    if (formats::holds_frames(f.kind)) j.key("verdict").raw(watcher.verdict(f, recorders, false));
    j.close('}');
  }
  j.close(']');
  j.close('}');
  return j.take();
}

// key: an array with one array per item, its values written by row.
template <class Items, class Row>
void rows(Json& j, std::string_view key, const Items& items, Row&& row) {
  j.key(key).open('[');
  for (const auto& item : items) {
    j.open('[');
    row(j, item);
    j.close(']');
  }
  j.close(']');
}

std::string status_json(const Status& s, Watcher& watcher) {
  Json j;
  j.open('{');
  put_file(j, s.file);
  if (formats::holds_frames(s.file.kind)) {
    j.key("verdict").raw(watcher.verdict(s.file, watcher.recorders(), true));
    j.key("common_noise").num(s.common_noise);
  }
  if (formats::holds_frames(s.file.kind)) {
    j.key("fps").num(s.frames_per_second < 0 ? NAN : s.frames_per_second);
    j.key("mbps").num(s.megabytes_per_second < 0 ? NAN : s.megabytes_per_second);
    j.key("latest").integer(s.latest);
    j.key("latest_stats");
    put_stats(j, s.latest_stats);
    j.key("chart_first").integer(s.chart_first);
    rows(j, "chart", s.chart, [](Json& row, const Point& p) { row.integer(p.frame).num(p.mean).num(p.rms); });
  } else if (s.file.kind == formats::Kind::map) {
    j.key("channel").integer(s.channel);
    j.key("stats");
    put_stats(j, s.values);
    j.key("nan").integer(s.nan);
    rows(j, "hot", s.hot, [](Json& row, const HotPixel& h) { row.integer(h.pixel).num(h.value); });
  } else {
    j.key("channels").open('[');
    for (long long c : s.channels) j.integer(c);
    j.close(']');
    rows(j, "hot", s.hot, [](Json& row, const HotPixel& h) { row.integer(h.pixel).integer(h.flags); });
  }
  j.close('}');
  return j.take();
}

// The body of POST /api/occupancy, at most.
constexpr std::size_t occupancy_body_bytes = 256;

// ---- bounded connections

// Each accepted connection is served by one of a fixed set of workers. When all are busy it
// waits in a bounded queue; a connection that finds the queue full, or waited too long, gets a
// 503 answer at once and is closed.
thread_local bool t_refuse = false;

class Connection;
thread_local Connection* t_connection = nullptr;

class Pool final : public httplib::TaskQueue {
 public:
  Pool(int workers, std::size_t queued, milliseconds wait) : queued_(queued), wait_(wait) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && jobs_.size() < queued_) {
        jobs_.push_back({std::move(fn), Clock::now()});
        ready_.notify_one();
        return;
      }
    }
    t_refuse = true;  // refused right here, on the accepting thread: it costs one send
    fn();
    t_refuse = false;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Job {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        t_refuse = stopping_ || Clock::now() - job.queued > wait_;
      }
      job.fn();
      t_refuse = false;
    }
  }

  std::size_t queued_;
  milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// One client connection as httplib reads and writes it, with a deadline for each request and a
// bound on the bytes of its request line and headers. Reads are buffered; no call blocks past
// the deadline.
class Connection final : public httplib::Stream {
 public:
  // running() turns false when the server stops; no wait outlasts it by more than 100 ms.
  Connection(int fd, std::function<bool()> running) : fd_(fd), running_(std::move(running)) {}

  // Waits up to idle for the next request to begin; false when none came or running() ended.
  bool await_request(milliseconds idle) {
    if (begin_ < end_) return true;
    const Clock::time_point until = Clock::now() + idle;
    while (running_()) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // Starts the clock and the byte count of one request.
  void begin_request(milliseconds time, std::size_t bytes) {
    deadline_ = Clock::now() + time;
    budget_ = bytes;
  }

  // Ends the connection after the answer being written.
  void close_after() { closing_ = true; }
  bool closing() const { return closing_; }

  bool is_readable() const override { return begin_ < end_ || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_ && !fill()) return -1;
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait(POLLOUT)) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Waits for events until the deadline.
  bool wait(short events) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0 || !running_()) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool fill() {
    begin_ = end_ = 0;
    for (;;) {
      if (budget_ == 0 || !wait(POLLIN)) return false;
      const ssize_t n = ::recv(fd_, buffer_, std::min(sizeof buffer_, budget_), MSG_DONTWAIT);
      if (n > 0) {
        end_ = static_cast<std::size_t>(n);
        budget_ -= end_;
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    }
  }

  void address(bool local, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int r = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET6_ADDRSTRLEN] = {};
    ip.clear();
    port = 0;
    if (r != 0) return;
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::function<bool()> running_;
  char buffer_[4096];
  std::size_t begin_ = 0, end_ = 0;
  Clock::time_point deadline_{};
  std::size_t budget_ = 0;
  bool closing_ = false;
};

void refuse(int fd) {
  static constexpr char answer[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";
  [[maybe_unused]] const ssize_t n = ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// httplib's server with each connection served through a Connection.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(const ServerLimits& limits) : limits_(limits) {}

  // Ends the server: connections end at their next wait, the listener closes.
  void halt() {
    halted_ = true;
    stop();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (t_refuse) {
      refuse(sock);
    } else {
      // Headers and body go out in separate writes: without this the body of a small answer
      // would wait for the client's delayed acknowledgement.
      int yes = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Connection connection(sock, [this] { return !halted_; });
      t_connection = &connection;
      for (int n = 0; n < limits_.requests_per_connection; ++n) {
        if (!connection.await_request(limits_.idle_time)) break;
        connection.begin_request(limits_.request_time, limits_.request_bytes);
        bool closed = false;
        const bool last = n + 1 == limits_.requests_per_connection;
        if (!process_request(connection, last, closed, plain_answers) || closed || connection.closing())
          break;
      }
      t_connection = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // Answers go uncompressed: on a lab network the bytes cost less than the compression, which
  // httplib would do at brotli's slowest setting.
  static void no_compression(httplib::Request& req) { req.headers.erase("Accept-Encoding"); }
  const std::function<void(httplib::Request&)> plain_answers = no_compression;

  ServerLimits limits_;
  std::atomic<bool> halted_{false};
};

// ---- the endpoints

bool loopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return address == "::1";
}

bool wildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// The single value of parameter key, or nothing when it is missing or given more than once.
std::optional<std::string> param(const httplib::Request& req, const char* key) {
  if (req.get_param_value_count(key) != 1) return std::nullopt;
  return req.get_param_value(key);
}

// text as a finite number into x.
bool number(const std::string& text, double& x) {
  const std::optional<double> v = tools::parse_number(text);
  if (v) x = *v;
  return v.has_value();
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

std::string url_of(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

class Server::Impl {
 public:
  Impl(Watcher& watcher, std::string dir, ServerLimits limits)
      : watcher_(watcher), dir_(std::move(dir)), limits_(limits), http_(limits) {
    http_.new_task_queue = [limits] { return new Pool(limits.workers, limits.queued, limits.queue_wait); };
    http_.set_socket_options([](socket_t sock) {
      // Address reuse for quick restarts, but never port sharing: a second monitor on a port
      // in use must fail, not take half of the first one's clients.
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http_.set_payload_max_length(occupancy_body_bytes);  // only POST /api/occupancy carries one
    // What the answers announce; Connection enforces it.
    http_.set_keep_alive_max_count(static_cast<std::size_t>(limits.requests_per_connection));
    http_.set_keep_alive_timeout(std::max<time_t>(1, limits.idle_time.count() / 1000));
    http_.set_default_headers({{"Cache-Control", "no-store"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Referrer-Policy", "no-referrer"},
                               {"X-Frame-Options", "DENY"}});
    // Answers that leave the connection in doubt close it.
    http_.set_logger([](const httplib::Request&, const httplib::Response& res) {
      if (t_connection && res.status != 200 && res.status != 206 && res.status != 304 && res.status != 404)
        t_connection->close_after();
    });
    http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      plain(res, 500, "internal error");
    });
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The one request with a body goes on to its handler, which httplib calls once the body
      // (at most occupancy_body_bytes) is read.
      if (req.method == "POST" && req.path == "/api/occupancy" && known_host(req, res))
        return httplib::Server::HandlerResponse::Unhandled;
      if (res.status == 400 || res.status == 403) return httplib::Server::HandlerResponse::Handled;
      dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    http_.Post("/api/occupancy", [this](const httplib::Request& req, httplib::Response& res) { occupancy(req, res); });
  }

  int bind(const std::string& address, int port) {
    address_ = address;
    errno = 0;
    if (port == 0) {
      port_ = http_.bind_to_any_port(address);
    } else {
      port_ = http_.bind_to_port(address, port) ? port : -1;
    }
    if (port_ <= 0) port_ = -1;
    if (port_ > 0 && !wildcard(address)) {
      const std::string p = ":" + std::to_string(port_);
      hosts_ = {address + p, "[" + address + "]" + p};
      if (loopback(address)) hosts_.insert(hosts_.end(), {"localhost" + p, "127.0.0.1" + p, "[::1]" + p});
    }
    return port_;
  }

  bool run() { return http_.listen_after_bind(); }
  void stop() {
    stopping_ = true;
    http_.halt();
  }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      plain(res, 405, "only GET and HEAD are served");
      return;
    }
    if (req.get_header_value("Content-Length", 0) != "" && req.get_header_value("Content-Length") != "0") {
      plain(res, 413, "requests carry no body here");
      return;
    }
    if (req.has_header("Transfer-Encoding")) {
      plain(res, 413, "requests carry no body here");
      return;
    }
    // A page elsewhere that got a name of its own to resolve to this address (DNS rebinding)
    // sends its own name as Host: it gets nothing.
    if (req.get_header_value_count("Host") > 1) {
      plain(res, 400, "more than one Host");
      return;
    }
    if (!known_host(req, res)) return;
    const std::string& path = req.path;
    if (path == "/" || path == "/index.html") {
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'");
      res.set_content(reinterpret_cast<const char*>(page_html), sizeof page_html, "text/html; charset=utf-8");
    } else if (path == "/views.js") {
      res.set_content(reinterpret_cast<const char*>(views_js), sizeof views_js, "text/javascript; charset=utf-8");
    } else if (path == "/api/views") {
      const std::optional<std::string> name = param(req, "name");
      std::string why = "no such file";
      const std::optional<nlohmann::json> v = name ? watcher_.views(*name, why) : std::nullopt;
      if (!v) return plain(res, 404, why);
      res.set_content(v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    } else if (path == "/api/samples") {
      samples(req, res);
    } else if (path == "/api/files") {
      bool truncated = false;
      const std::vector<FileInfo> files = watcher_.files(&truncated);
      const bool log = watcher_.has_log();
      res.set_content(files_json(dir_, files, truncated, log, watcher_), "application/json");
    } else if (path == "/api/status") {
      status(req, res);
    } else if (path == "/api/picture") {
      picture(req, res);
    } else if (path == "/api/log") {
      const std::optional<std::string> log = watcher_.log_tail();
      if (!log) return plain(res, 404, "no log");
      res.set_content(*log, "text/plain; charset=utf-8");
    } else {
      plain(res, 404, "not found");
    }
  }

  // With after=N (the count the client has), the answer to a growing file waits until its
  // count differs, at most limits_.hold, and at most limits_.holding answers wait at once: a
  // page sees each new figure as soon as it is read, with one request per update.
  void status(const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> name = param(req, "name");
    std::optional<Status> status = name ? watcher_.status(*name) : std::nullopt;
    if (!status) return plain(res, 404, "no such file");
    const std::optional<std::string> after = param(req, "after");
    const std::optional<long long> known = after ? tools::parse_integer(*after, -1, 1LL << 62) : std::nullopt;
    auto count = [](const Status& s) {
      return formats::holds_frames(s.file.kind) ? s.file.frames : s.file.values;
    };
    if (known && *known == count(*status) && status->file.growing) {
      if (holding_.fetch_add(1) < limits_.holding) {
        const Clock::time_point until = Clock::now() + limits_.hold;
        while (Clock::now() < until && !stopping_) {
          std::this_thread::sleep_for(milliseconds(25));
          std::optional<Status> now = watcher_.status(*name);
          if (!now) break;
          status = std::move(now);
          if (count(*status) != *known || !status->file.growing) break;
        }
      }
      holding_.fetch_sub(1);
    }
    res.set_content(status_json(*status, watcher_), "application/json");
  }

  // A page elsewhere that got a name of its own to resolve to this address (DNS rebinding)
  // sends its own name as Host: it gets nothing.
  bool known_host(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value_count("Host") > 1) {
      plain(res, 400, "more than one Host");
      return false;
    }
    if (!hosts_.empty() && req.has_header("Host") &&
        std::find(hosts_.begin(), hosts_.end(), req.get_header_value("Host")) == hosts_.end()) {
      plain(res, 403, "unknown host");
      return false;
    }
    return true;
  }

  //   GET /api/samples?name=F[&view=frame|subtracted|pedestal|noise|occupancy][&frame=K][&order=slot|pixel]
  void samples(const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> name = param(req, "name");
    if (!name) return plain(res, 404, "no such file");
    long long k = -1;
    if (req.has_param("frame")) {
      const std::optional<std::string> text = param(req, "frame");
      const std::optional<long long> got = text ? tools::parse_integer(*text, 0, 1LL << 50) : std::nullopt;
      if (!got) return plain(res, 400, "frame needs a frame number from 0");
      k = *got;
    }
    const std::optional<View> v = view_from(param(req, "view").value_or("frame"));
    if (!v) return plain(res, 400, "view is frame, subtracted, pedestal, noise or occupancy");
    const std::optional<Order> order = order_from(param(req, "order").value_or("slot"));
    if (!order) return plain(res, 400, "order is slot or pixel");
    std::string why;
    const std::optional<std::string> body = watcher_.samples(*name, *v, k, *order, why);
    if (!body) return plain(res, 404, why);
    res.set_content(*body, "application/octet-stream");
  }

  // POST /api/occupancy?name=F with the JSON body {"k": K}: counts the hits of file F at k
  // from now on. Only a JSON body is taken, which no page elsewhere can send here without a
  // preflight this server never answers; an Origin, when told, must be this server.
  void occupancy(const httplib::Request& req, httplib::Response& res) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) return plain(res, 415, "the body is JSON: {\"k\": K}");
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (!req.has_header("Host") || origin != "http://" + req.get_header_value("Host"))
        return plain(res, 403, "another origin");
    }
    const std::optional<std::string> name = param(req, "name");
    if (!name) return plain(res, 404, "no such file");
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("k") || !body["k"].is_number())
      return plain(res, 400, "the body is JSON: {\"k\": K}");
    const double k = body["k"].get<double>();
    if (!(k >= 0.5 && k <= 100)) return plain(res, 400, "k is from 0.5 to 100");
    std::string why;
    if (!watcher_.set_k(*name, k, why)) return plain(res, 404, why);
    res.set_content("{\"k\":" + std::to_string(k) + "}", "application/json");
  }

  void picture(const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> name = param(req, "name");
    if (!name) return plain(res, 404, "no such file");
    PictureRequest request;
    if (req.has_param("frame")) {
      const std::optional<std::string> text = param(req, "frame");
      const std::optional<long long> k = text ? tools::parse_integer(*text, 0, 1LL << 50) : std::nullopt;
      if (!k) return plain(res, 400, "frame needs a frame number from 0");
      request.frame = *k;
    }
    const std::string range = param(req, "range").value_or("robust");
    if (range == "full") {
      request.range = PictureRequest::Range::full;
    } else if (range == "set") {
      const std::optional<std::string> lo = param(req, "min"), hi = param(req, "max");
      if (!lo || !hi || !number(*lo, request.lo) || !number(*hi, request.hi) || !(request.lo < request.hi))
        return plain(res, 400, "range=set needs numbers min below max");
      request.range = PictureRequest::Range::set;
    } else if (range != "robust") {
      return plain(res, 400, "range is robust, full or set");
    }
    std::string why;
    const std::shared_ptr<const Picture> p = watcher_.picture(*name, request, why);
    if (!p) return plain(res, 404, why);
    if (p->frame >= 0) res.set_header("X-Frame", std::to_string(p->frame));
    res.set_content(p->png, "image/png");
  }

  Watcher& watcher_;
  std::string dir_;
  ServerLimits limits_;
  BoundedServer http_;
  std::string address_;
  int port_ = -1;
  std::vector<std::string> hosts_;
  std::atomic<int> holding_{0};
  std::atomic<bool> stopping_{false};
};

Server::Server(Watcher& watcher, std::string dir_label, ServerLimits limits)
    : impl_(std::make_unique<Impl>(watcher, std::move(dir_label), limits)) {}
Server::~Server() = default;
int Server::bind(const std::string& address, int port) { return impl_->bind(address, port); }
bool Server::run() { return impl_->run(); }
void Server::stop() { impl_->stop(); }

}  // namespace monitor
