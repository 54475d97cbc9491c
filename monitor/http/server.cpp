#include "monitor/http/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "inspect/numbers.hpp"
#include "monitor/http/control.hpp"
#include "monitor/http/front.hpp"
#include "monitor/http/json.hpp"
#include "monitor/http/request.hpp"
#include "monitor/http/samples.hpp"
#include "monitor/page/page.hpp"
#include "monitor/page/reference_js.hpp"
#include "monitor/page/trends_js.hpp"
#include "monitor/page/views_js.hpp"

namespace monitor::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using model::Watcher;

// ---- requests

bool loopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool wildcard(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  return (::inet_pton(AF_INET, address.c_str(), &v4) == 1 && v4.s_addr == INADDR_ANY) ||
         (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The names and addresses of this machine, as Host names them and as a URL shows them (the host
// name first, then the addresses of its interfaces, IPv4 before IPv6). With v4_only, no IPv6.
std::vector<std::string> machine_hosts(bool v4_only) {
  std::vector<std::string> hosts;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) hosts.push_back(lower(name));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (pass == 0 && i->ifa_addr->sa_family == AF_INET) {
          ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                      sizeof text);
          hosts.push_back(text);
        } else if (pass == 1 && !v4_only && i->ifa_addr->sa_family == AF_INET6) {
          const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
          if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;  // reached only with a zone, which Host cannot carry
          ::inet_ntop(AF_INET6, &a, text, sizeof text);
          hosts.push_back(bracketed(text));
        }
      }
    }
    ::freeifaddrs(list);
  }
  std::vector<std::string> unique;
  for (std::string& h : hosts)
    if (std::find(unique.begin(), unique.end(), h) == unique.end()) unique.push_back(std::move(h));
  return unique;
}

// Which Host a request may carry: the loopback names with a loopback bind; with any other, the
// names and addresses of this machine and those allowed by name. The port may be left out only
// when it is the default one, as browsers leave it out then. A page elsewhere that got a name
// of its own to resolve to one of our addresses (DNS rebinding) sends its own name: refused.
class Hosts {
 public:
  void set(const std::string& bind, int port, const std::vector<std::string>& allowed) {
    std::lock_guard lock(mutex_);
    port_ = port;
    loopback_ = loopback(bind);
    v4_only_ = bind.find(':') == std::string::npos;
    fixed_ = {"localhost", "127.0.0.1", "[::1]"};
    if (!wildcard(bind))
      if (const std::optional<std::string> b = host_form(bind)) fixed_.insert(*b);
    for (const std::string& name : allowed)
      if (const std::optional<std::string> h = host_form(name)) fixed_.insert(*h);
    refresh();
  }

  bool allows(const std::string& value) {
    const std::optional<HostPort> split = split_host(value);
    if (!split) return false;
    const std::optional<long long>& port = split->port;
    if (port ? *port != port_ : port_ != 80) return false;
    const std::optional<std::string> h = host_form(split->host);
    if (!h) return false;
    std::lock_guard lock(mutex_);
    if (fixed_.count(*h) || machine_.count(*h)) return true;
    // The machine's addresses may have changed since (a new lease): looked at again, now and then.
    if (loopback_ || Clock::now() - refreshed_ < std::chrono::seconds(5)) return false;
    refresh();
    return machine_.count(*h) > 0;
  }

 private:
  void refresh() {
    machine_.clear();
    if (!loopback_)
      for (std::string& h : machine_hosts(v4_only_)) machine_.insert(std::move(h));
    refreshed_ = Clock::now();
  }

  std::mutex mutex_;
  int port_ = 0;
  bool loopback_ = true;
  bool v4_only_ = true;
  std::set<std::string> fixed_, machine_;
  Clock::time_point refreshed_{};
};

// The single value of parameter key, or nothing when it is missing or given more than once.
std::optional<std::string> param(const httplib::Request& req, const char* key) {
  if (req.get_param_value_count(key) != 1) return std::nullopt;
  return req.get_param_value(key);
}

// text as a finite number into x.
bool number(const std::string& text, double& x) {
  const std::optional<double> v = inspect::parse_number(text);
  if (v) x = *v;
  return v.has_value();
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

bool loopback_address(const std::string& address) { return loopback(address); }

std::string url_of(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? bracketed(address) : address) + ":" + std::to_string(port) + "/";
}

class Server::Impl {
 public:
  Impl(Watcher& watcher, std::string dir, ServerLimits limits)
      : watcher_(watcher), dir_(std::move(dir)), limits_(limits), front_(front_limits(limits)) {
    // The server behind the front: it sees only complete request heads, one per connection,
    // handed on by the front's workers, so a pool of as many threads never makes one wait.
    const int threads = limits.workers + 2;
    http_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    http_.set_keep_alive_max_count(1);
    http_.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.request_time).count());
    http_.set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.request_time).count());
    http_.set_payload_max_length(0);
    http_.set_tcp_nodelay(true);
    http_.set_socket_options([this](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      back_socket_ = sock;
    });
    http_.set_default_headers({{"Cache-Control", "no-store"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Referrer-Policy", "no-referrer"},
                               {"X-Frame-Options", "DENY"},
                               // Every answer is whole: the front takes Range off every request.
                               {"Accept-Ranges", "none"}});
    http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      plain(res, 500, "internal error");
    });
    http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 404 && res.body.empty()) plain(res, 404, "not found");
    });
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    routes();
  }

  std::optional<int> bind(const std::string& address, int port) {
    address_ = address;
    errno = 0;
    port_ = front_.listen(address, port);
    if (!port_) return std::nullopt;
    const int back = http_.bind_to_any_port("127.0.0.1");
    if (back <= 0) {
      port_.reset();
      return std::nullopt;
    }
    back_ = back;
    // httplib listens with a backlog of 5; the front's workers connect at once, and a connection
    // beyond the backlog would wait a second for its SYN to be sent again. The socket is
    // httplib's, given by its socket options hook: a second listen only widens its backlog.
    if (back_socket_) ::listen(*back_socket_, 256);
    hosts_.set(address, *port_, allowed_);
    return port_;
  }

  void allow_hosts(std::vector<std::string> names) { allowed_ = std::move(names); }

  void set_geometry(formats::Geometry geometry, std::string file) {
    geometry_ = std::make_shared<const formats::Geometry>(std::move(geometry));
    geometry_file_ = std::move(file);
    geometry_body_ = geometry_json(*geometry_, geometry_file_);
  }

  void set_calibration(std::string json) { calibration_body_ = std::move(json); }

  void enable_control(ControlRoutes& control) {
    control_ = &control;
    front_.allow_posts(control_prefix, control_body_bytes);
    http_.set_payload_max_length(control_body_bytes);
    control.install(http_, [this](const httplib::Request& req) {
      return front_.client_of(req.remote_port).value_or("");
    });
  }

  std::vector<std::string> urls() const {
    if (!port_) return {};
    const int port = *port_;
    if (!wildcard(address_)) {
      std::vector<std::string> out{url_of(address_, port)};
      char name[256] = {};
      if (!loopback(address_) && ::gethostname(name, sizeof name - 1) == 0 && name[0])
        out.push_back(url_of(lower(name), port));
      return out;
    }
    std::vector<std::string> out;
    for (const std::string& h : machine_hosts(address_.find(':') == std::string::npos)) {
      const bool v6 = h.front() == '[';
      const std::string bare = v6 ? h.substr(1, h.size() - 2) : h;
      if (!loopback(bare)) out.push_back(url_of(bare, port));
    }
    if (out.empty())
      out.push_back(url_of(address_.find(':') == std::string::npos ? "127.0.0.1" : "::1", port));
    return out;
  }

  bool run() {
    if (!port_) return false;
    std::atomic<bool> back_ended{false};
    bool back_ok = true;
    std::thread back([&] {
      back_ok = http_.listen_after_bind();
      back_ended = true;
    });
    front_.run(back_);
    while (!back_ended) {
      http_.stop();  // takes effect once the server listens
      std::this_thread::sleep_for(milliseconds(10));
    }
    back.join();
    return back_ok || stopping_;
  }

  void stop() {
    stopping_ = true;
    front_.stop();
  }

 private:
  static FrontLimits front_limits(const ServerLimits& l) {
    FrontLimits f;
    f.head_time = l.head_time;
    f.head_bytes = l.request_bytes;
    f.per_address = l.per_address;
    f.connections = l.connections;
    f.workers = l.workers;
    f.queued = l.queued;
    f.queue_wait = l.queue_wait;
    f.answer_time = l.request_time;
    return f;
  }

  // Every path served, in one place. HEAD is answered as GET.
  void routes() {
    http_.Get("/|/index\\.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'");
      std::string page(reinterpret_cast<const char*>(page_html), sizeof page_html);
      // With run control, its panel's script comes last.
      if (const std::size_t end = page.rfind("</body>"); control_ && end != std::string::npos)
        page.insert(end, "<script src=\"/control.js\"></script>\n");
      res.set_content(page, "text/html; charset=utf-8");
    });
    http_.Get("/api/files", [this](const httplib::Request&, httplib::Response& res) { files(res); });
    http_.Get("/views\\.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(views_js), sizeof views_js,
                      "text/javascript; charset=utf-8");
    });
    http_.Get("/api/views", [this](const httplib::Request& req, httplib::Response& res) { views(req, res); });
    http_.Get("/api/samples",
              [this](const httplib::Request& req, httplib::Response& res) { samples(req, res); });
    http_.Get("/api/geometry", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(geometry_body_, "application/json");
    });
    http_.Get("/api/calibration", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(calibration_body_, "application/json");
    });
    http_.Get("/api/status",
              [this](const httplib::Request& req, httplib::Response& res) { status(req, res); });
    http_.Get("/api/log", [this](const httplib::Request&, httplib::Response& res) {
      const std::optional<std::string> log = watcher_.log_tail();
      if (!log) return plain(res, 404, "no log");
      res.set_content(*log, "text/plain; charset=utf-8");
    });
    // The changes: POST without a body, their parameters in the query; never a GET.
    http_.Get("/api/acknowledge|/api/reference", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", "POST");
      plain(res, 405, "a change is asked with POST");
    });
    http_.Post("/api/acknowledge", [this](const httplib::Request& req, httplib::Response& res) {
      const std::optional<long long> id =
          inspect::parse_integer(req.get_param_value("id"), 1, std::numeric_limits<long long>::max());
      if (req.get_param_value_count("id") != 1 || !id) return plain(res, 400, "acknowledge needs one id=N");
      if (!acknowledge_) return plain(res, 404, "no alarms are kept");
      const model::Change c = acknowledge_(*id, client_address(req));
      plain(res, c.status, c.text);
    });
    http_.Post("/api/reference", [this](const httplib::Request& req, httplib::Response& res) {
      const std::optional<std::string> name = param(req, "name");
      if (!name) return plain(res, 404, "no such file");
      if (!set_reference_) return plain(res, 404, "no references are kept");
      const model::Change c = set_reference_(*name, client_address(req));
      plain(res, c.status, c.text);
    });
    // A file against the reference of its kind: its figures (JSON), and its maps by slot or
    // pixel as the samples answer lays them out (map shift, ratio, pedestal or noise: the last
    // two the reference's).
    http_.Get("/api/against", [this](const httplib::Request& req, httplib::Response& res) {
      const std::optional<std::string> name = param(req, "name");
      std::string why = "no such file";
      const std::shared_ptr<const model::Against> a =
          name && references_ ? references_->against(*name, why) : nullptr;
      if (!a) return plain(res, 404, why);
      res.set_content(against_json(*a), "application/json");
    });
    http_.Get("/reference\\.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(reference_js), sizeof reference_js,
                      "text/javascript; charset=utf-8");
    });
    http_.Get("/api/against-map", [this](const httplib::Request& req, httplib::Response& res) {
      const std::optional<std::string> name = param(req, "name");
      const std::optional<std::string> which = param(req, "map");
      const std::optional<Order> order = order_from(param(req, "order").value_or("slot"));
      if (!which || !order) return plain(res, 400, "against-map needs map=shift|ratio|pedestal|noise");
      std::string why = "no such file";
      const std::shared_ptr<const model::Against> a =
          name && references_ ? references_->against(*name, why) : nullptr;
      if (!a) return plain(res, 404, why);
      const std::vector<float>* by_pixel = *which == "shift"      ? &a->shift
                                           : *which == "ratio"    ? &a->ratio
                                           : *which == "pedestal" ? &a->reference_pedestal
                                           : *which == "noise"    ? &a->reference_noise
                                                                  : nullptr;
      if (!by_pixel) return plain(res, 400, "against-map needs map=shift|ratio|pedestal|noise");
      model::DrawnValues v;
      v.name = *name;
      v.view = "against " + *which;
      v.added = a->added;
      v.by_slot.assign(formats::frame_size, std::numeric_limits<double>::quiet_NaN());
      for (std::size_t p = 0; p < by_pixel->size() && p < v.by_slot.size(); ++p)
        v.by_slot[(p + formats::frame_size - 4) % formats::frame_size] = (*by_pixel)[p];
      res.set_content(samples_body(v, *order, geometry_.get()), "application/octet-stream");
    });
    // The runs' summaries against time, from the run catalogue (read only).
    http_.Get("/api/trends", [this](const httplib::Request& req, httplib::Response& res) {
      if (!trends_dir_) return plain(res, 404, "no trends are kept");
      model::TrendQuery q;
      q.program = param(req, "program").value_or("");
      q.label = param(req, "label").value_or("");
      q.key = param(req, "key").value_or("");
      q.since = param(req, "since").value_or("");
      std::string why;
      const std::optional<model::Trends> t = model::trends(*trends_dir_, q, why);
      if (!t) return plain(res, 404, why);
      res.set_content(trends_json(*t), "application/json");
    });
    http_.Get("/trends\\.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(trends_js), sizeof trends_js,
                      "text/javascript; charset=utf-8");
    });
    http_.Get("/api/alarms", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(alarms_ ? alarms_() : std::string("{\"alarms\":[]}"), "application/json");
    });
  }

 public:
  std::function<std::string()> alarms_;              // the standing alarms (JSON), when they are kept
  model::References* references_ = nullptr;          // the files against their references, when kept
  std::optional<std::filesystem::path> trends_dir_;  // the directory whose catalogue /api/trends reads

 private:
  // The checks every request passes before its route; false when it was answered here.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (!front_.relayed(req.remote_port)) {
      plain(res, 403, "only through the front");  // someone on this machine at the private port
      return false;
    }
    const bool change = control_ && req.method == "POST" && req.path.rfind(control_prefix, 0) == 0;
    // The changes of every monitor (acknowledge an alarm, set a reference) are POSTs too.
    const bool changing = req.method == "POST" && changing_target(req.target);
    if (req.method != "GET" && req.method != "HEAD" && !change && !changing) {
      res.set_header("Allow", "GET, HEAD");
      plain(res, 405, "only GET and HEAD are served");
      return false;
    }
    const std::string length = req.get_header_value("Content-Length");
    if (req.has_header("Transfer-Encoding") ||
        (!length.empty() &&
         inspect::parse_integer(length, 0, change ? control_body_bytes : 0) == std::nullopt)) {
      plain(res, 413, "requests carry no body here");
      return false;
    }
    const std::size_t host_count = req.get_header_value_count("Host");
    if (host_count > 1) {
      plain(res, 400, "more than one Host");
      return false;
    }
    const std::string host = req.get_header_value("Host");
    if (host.empty() && req.version != "HTTP/1.0") {
      plain(res, 400, "a request needs a Host");
      return false;
    }
    if (!host.empty() && !hosts_.allows(host)) {
      plain(res, 403, "unknown host");
      return false;
    }
    // With run control, its login admits every request, and a change (a POST) only from the
    // page's own origin with the session's CSRF token.
    if (control_ && !control_->login().admit(req, res, front_.client_of(req.remote_port).value_or(""), host))
      return false;
    if (changing) return admit_change(req, res, host);
    return true;
  }

  // A change (acknowledge an alarm, set a reference) is taken only from this monitor's own page,
  // whose Origin is the origin of the Host it asked, and, until there is a login, only on a
  // monitor that is not shown to the network.
  bool admit_change(const httplib::Request& req, httplib::Response& res, const std::string& host) {
    const std::string origin = req.get_header_value("Origin");
    if (req.get_header_value_count("Origin") != 1 || host.empty() ||
        lower(origin) != "http://" + lower(host)) {
      plain(res, 403, "a change is taken only from this monitor's own page (its Origin)");
      return false;
    }
    if (!loopback(address_) && !control_) {
      plain(res, 403,
            "this monitor is shown to the network without a login; acknowledge alarms and set references on "
            "the "
            "machine itself, or with the run-control login");
      return false;
    }
    return true;
  }

  // The address of the client whose request this is, as the front saw it.
  std::string client_address(const httplib::Request& req) const {
    return front_.client_of(req.remote_port).value_or("unknown");
  }

 public:
  std::function<model::Change(long long, const std::string&)> acknowledge_;
  std::function<model::Change(const std::string&, const std::string&)> set_reference_;

 private:
  // The known files, each frame file with the verdict of its run.
  void files(httplib::Response& res) {
    const model::Listing listing = watcher_.listing();
    const std::vector<model::LiveRecorder> recorders = watcher_.recorders();
    std::vector<std::optional<model::FileVerdict>> verdicts;
    verdicts.reserve(listing.files.size());
    for (const model::FileInfo& f : listing.files) {
      // The catalogue is asked for noise scans only here: their names carry no count.
      if (formats::holds_frames(f.kind))
        verdicts.push_back(watcher_.verdict(f, recorders, f.kind == formats::Kind::noise_scan));
      else
        verdicts.emplace_back();
    }
    res.set_content(files_json(dir_, listing, watcher_.has_log(), verdicts), "application/json");
  }

  // With after=N (the count the client has), the answer to a growing file waits until its
  // count differs, at most limits_.hold, and at most limits_.holding answers wait at once: a
  // page sees each new figure as soon as it is read, with one request per update.
  void status(const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> name = param(req, "name");
    std::optional<model::Status> status = name ? watcher_.status(*name) : std::nullopt;
    if (!status) return plain(res, 404, "no such file");
    const std::optional<std::string> after = param(req, "after");
    const std::optional<long long> known =
        after ? inspect::parse_integer(*after, -1, 1LL << 62) : std::nullopt;
    auto count = [](const model::Status& s) {
      return formats::holds_frames(s.file.kind) ? s.file.frames : s.file.values;
    };
    if (known && *known == count(*status) && status->file.growing) {
      if (holding_.fetch_add(1) < limits_.holding) {
        const Clock::time_point until = Clock::now() + limits_.hold;
        while (Clock::now() < until && !stopping_) {
          std::this_thread::sleep_for(milliseconds(25));
          std::optional<model::Status> now = watcher_.status(*name);
          if (!now) break;
          status = std::move(now);
          if (count(*status) != *known || !status->file.growing) break;
        }
      }
      holding_.fetch_sub(1);
    }
    std::optional<model::FileVerdict> verdict;
    if (formats::holds_frames(status->file.kind))
      verdict = watcher_.verdict(status->file, watcher_.recorders(), true);
    res.set_content(status_json(*status, verdict), "application/json");
  }

  // k=K, one of the hit factors kept (default 5); nothing, with a 400 answer, for another.
  std::optional<double> factor(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("k")) return model::hit_factors[model::default_factor];
    double k = 0;
    const std::optional<std::string> text = param(req, "k");
    if (text && number(*text, k) && model::Physics::factor_index(k)) return k;
    std::string kept;
    for (double f : model::hit_factors)
      kept += (kept.empty() ? "" : ", ") + std::to_string(static_cast<int>(f));
    plain(res, 400, "k is one of " + kept);
    return std::nullopt;
  }

  // ?name=F[&k=K]: the accumulated views of F (JSON).
  void views(const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> name = param(req, "name");
    if (!name) return plain(res, 404, "no such file");
    const std::optional<double> k = factor(req, res);
    if (!k) return;
    std::string why;
    const std::optional<Watcher::Views> v = watcher_.views(*name, *k, why);
    if (!v) return plain(res, 404, why);
    res.set_content(views_json(*v), "application/json");
  }

  // ?name=F[&view=frame|subtracted|pedestal|noise|occupancy][&frame=K][&order=slot|pixel|place][&k=K]:
  // the samples the page draws (samples.hpp tells their layout).
  void samples(const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> name = param(req, "name");
    if (!name) return plain(res, 404, "no such file");
    std::optional<long long> k;
    if (req.has_param("frame")) {
      const std::optional<std::string> text = param(req, "frame");
      const std::optional<long long> got = text ? inspect::parse_integer(*text, 0, 1LL << 50) : std::nullopt;
      if (!got) return plain(res, 400, "frame needs a frame number from 0");
      k = *got;
    }
    const std::optional<std::string> view_word =
        req.has_param("view") ? param(req, "view") : std::string("frame");
    const std::optional<model::View> v = view_word ? model::view_from(*view_word) : std::nullopt;
    if (!v) return plain(res, 400, "view is frame, subtracted, pedestal, noise or occupancy");
    const std::optional<std::string> order_word =
        req.has_param("order") ? param(req, "order") : std::string("slot");
    const std::optional<Order> order = order_word ? order_from(*order_word) : std::nullopt;
    if (!order) return plain(res, 400, "order is slot, pixel or place");
    const std::optional<double> f = factor(req, res);
    if (!f) return;
    std::string why;
    const std::shared_ptr<const model::DrawnValues> values = watcher_.samples(*name, *v, k, *f, why);
    if (!values) return plain(res, 404, why);
    res.set_content(*body_of(values, *order), "application/octet-stream");
  }

  // The samples body of values in order. Pages that ask for the same values (the watcher hands
  // out the same while nothing changed) share the body made for the first.
  std::shared_ptr<const std::string> body_of(const std::shared_ptr<const model::DrawnValues>& values,
                                             Order order) {
    const auto made_of = [&](const Body& b) {
      return b.order == order && !b.values.owner_before(values) && !values.owner_before(b.values);
    };
    {
      std::lock_guard lock(bodies_mutex_);
      for (const Body& b : bodies_)
        if (made_of(b)) return b.body;
    }
    auto body = std::make_shared<const std::string>(samples_body(*values, order, geometry_.get()));
    std::lock_guard lock(bodies_mutex_);
    std::erase_if(bodies_, [](const Body& b) { return b.values.expired(); });
    if (bodies_.size() >= 8) bodies_.erase(bodies_.begin());
    bodies_.push_back({values, order, body});
    return body;
  }

  Watcher& watcher_;
  std::string dir_;
  ServerLimits limits_;
  Front front_;
  httplib::Server http_;
  std::string address_;
  std::optional<int> port_;              // the port served, once bound
  int back_ = 0;                         // the private port of the server behind
  std::optional<socket_t> back_socket_;  // its listening socket (httplib's)
  std::vector<std::string> allowed_;
  Hosts hosts_;
  ControlRoutes* control_ = nullptr;  // with run control
  std::atomic<int> holding_{0};
  // The sensor's geometry, set before serving; its answer made once.
  std::shared_ptr<const formats::Geometry> geometry_ = std::make_shared<const formats::Geometry>();
  std::string geometry_file_;
  std::string geometry_body_ = geometry_json(*geometry_, "");
  std::string calibration_body_ = "null";
  // Samples bodies made lately, by what they were made of (see body_of).
  struct Body {
    std::weak_ptr<const model::DrawnValues> values;
    Order order;
    std::shared_ptr<const std::string> body;
  };
  std::mutex bodies_mutex_;
  std::vector<Body> bodies_;
  std::atomic<bool> stopping_{false};
};

Server::Server(model::Watcher& watcher, std::string dir_label, ServerLimits limits)
    : impl_(std::make_unique<Impl>(watcher, std::move(dir_label), limits)) {}
Server::~Server() = default;
std::optional<int> Server::bind(const std::string& address, int port) { return impl_->bind(address, port); }
bool Server::run() { return impl_->run(); }
void Server::allow_hosts(std::vector<std::string> names) { impl_->allow_hosts(std::move(names)); }
void Server::alarms_from(std::function<std::string()> alarms) { impl_->alarms_ = std::move(alarms); }
void Server::references_from(model::References& references) { impl_->references_ = &references; }
void Server::trends_from(std::filesystem::path dir) { impl_->trends_dir_ = std::move(dir); }
void Server::changes_from(
    std::function<model::Change(long long, const std::string&)> acknowledge,
    std::function<model::Change(const std::string&, const std::string&)> set_reference) {
  impl_->acknowledge_ = std::move(acknowledge);
  impl_->set_reference_ = std::move(set_reference);
}
void Server::set_calibration(std::string json) { impl_->set_calibration(std::move(json)); }
void Server::set_geometry(formats::Geometry geometry, std::string file) {
  impl_->set_geometry(std::move(geometry), std::move(file));
}
void Server::enable_control(ControlRoutes& control) { impl_->enable_control(control); }
std::vector<std::string> Server::urls() const { return impl_->urls(); }
void Server::stop() { impl_->stop(); }

}  // namespace monitor::http
