/*
 * Decides whether a request may go on, by exchanging the start token for a session and then
 * checking the session's cookie. Login::admit is the gate: it asks FailedLogins whether the client
 * may try, compares secrets with same_secret and makes new ones with random_hex. Handlers behind
 * it call session_of to learn who asks. One mutex guards both the sessions and the failures, since
 * FailedLogins has no lock of its own; the port and the login callback are read without it and so
 * must be set before serving.
 */
#include "monitor/http/login.hpp"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "catalogue/catalogue.hpp"

namespace monitor::http {

namespace {

// Logins kept at once; a newer one pushes out the oldest.
constexpr std::size_t most_sessions = 64;

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep tolower defined for bytes above 0x7f.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The values of cookie name in every Cookie header of req.
std::vector<std::string> cookies(const httplib::Request& req, const std::string& name) {
  std::vector<std::string> out;
  const std::size_t n = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < n; ++i) {
    // Held in a string of its own because rest and pair are views into it.
    const std::string value = req.get_header_value("Cookie", i);
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      const std::string_view pair = trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const std::size_t eq = pair.find('=');
      // Split at the first '=', so a value that contains one stays whole. A browser may send
      // several cookies of one name; all are returned.
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) out.emplace_back(pair.substr(eq + 1));
    }
  }
  return out;
}

}  // namespace

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from got until n are there. 32 bytes become 64 characters.
    const ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (const unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The differences of all bytes are gathered before the answer: 'a' against 'c' leaves bit 2 set to
// the end. volatile keeps the compiler from ending the loop early.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    differ = static_cast<unsigned char>(
        differ | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return differ == 0;
}

// ---- failed logins

void FailedLogins::forget(Clock::time_point now) {
  while (!failures_.empty() && now - failures_.front().first >= window_) failures_.pop_front();
}

// With 5 failures allowed in 60 s and a client's failures at 0, 10, 20, 30 and 40 s, the first
// must leave: at 45 s the wait is 15 s. Both bounds must be at least 1, as each index is a size
// less its bound.
std::optional<long long> FailedLogins::wait_before(const std::string& client, Clock::time_point now) {
  forget(now);
  // The time the failure leaves the window that brings the count below its bound: of all the
  // failures, or of the client's own.
  std::optional<Clock::time_point> until;
  // When both bounds are reached, the later of the two times counts.
  const auto later = [&](Clock::time_point t) { until = until ? std::max(*until, t) : t; };
  const std::size_t all = failures_.size();
  if (all >= static_cast<std::size_t>(overall_))
    later(failures_[all - static_cast<std::size_t>(overall_)].first + window_);
  std::vector<Clock::time_point> mine;
  for (const auto& [when, who] : failures_)
    if (who == client) mine.push_back(when);
  if (mine.size() >= static_cast<std::size_t>(per_address_))
    later(mine[mine.size() - static_cast<std::size_t>(per_address_)] + window_);
  if (!until) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count();
  // Rounded up, 14001 ms giving 15 s, and at least 1, so that a client is not told to come back
  // too early.
  return std::max<long long>(1, (left + 999) / 1000);
}

void FailedLogins::failed(const std::string& client, Clock::time_point now) {
  forget(now);
  // Appended at the end, as forget() drops from the front only. With the default bounds at most 80
  // entries stay.
  failures_.emplace_back(now, client);
  // Bounded memory whatever the clients: more than the overall bound is never looked at.
  while (static_cast<int>(failures_.size()) > std::max(overall_, per_address_) * 4) failures_.pop_front();
}

// ---- the login

Login::Login() : token_(random_hex(32)), shown_(random_hex(8)) {}

// Browsers do not separate cookies by port, so the name has to.
std::string Login::cookie_name() const { return "pixdaq_session_" + std::to_string(port_); }

// Returns a copy, which stays valid when another login pushes the session out after the lock is
// released.
std::optional<Session> Login::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  std::optional<Session> found;
  // Each one compared in full, so that the time does not tell how far an id matched.
  for (const Session& s : sessions_)
    if (same_secret(s.id, id)) found = s;
  return found;
}

// Tries each cookie of the name, so a stale one does not hide a good one.
std::optional<Session> Login::session_of(const httplib::Request& req) const {
  for (const std::string& id : cookies(req, cookie_name()))
    if (std::optional<Session> s = find(id)) return s;
  return std::nullopt;
}

// The token's exchange comes first, as it needs no cookie yet. A successful login returns false
// too: the redirect is already the answer.
bool Login::admit(const httplib::Request& req, httplib::Response& res, const std::string& client,
                  const std::string& host) {
  if ((req.method == "GET" || req.method == "HEAD") && (req.path == "/" || req.path == "/index.html") &&
      req.has_param("token")) {
    const FailedLogins::Clock::time_point now = FailedLogins::Clock::now();
    // Held from the check of the wait until the failure or session is stored, so that parallel
    // attempts cannot pass the bound together.
    std::unique_lock lock(mutex_);
    // Asked before the token is compared, so during the wait even the right token is refused.
    if (const std::optional<long long> wait = failures_.wait_before(client, now)) {
      res.set_header("Retry-After", std::to_string(*wait));
      plain(res, 429, "too many failed logins; try again in " + std::to_string(*wait) + " s");
      return false;
    }
    const bool right =
        req.get_param_value_count("token") == 1 && same_secret(req.get_param_value("token"), token_);
    if (!right) {
      failures_.failed(client, now);
      plain(res, 401, "wrong token: open the URL with the token that daq_monitor printed at its start");
      return false;
    }
    Session s{random_hex(32), random_hex(32), random_hex(8), client, catalogue::utc_now()};
    // The oldest session is at the front; the 65th login ends it, and its cookie then gets 401.
    if (sessions_.size() >= most_sessions) sessions_.erase(sessions_.begin());
    sessions_.push_back(s);
    // The callback runs without the lock, since calling session_of from it would otherwise
    // deadlock. It gets the local copy s.
    lock.unlock();
    if (on_login_) on_login_(s);
    // Secure is left out: the monitor serves plain http (a tunnel carries it off this machine).
    res.set_header("Set-Cookie", cookie_name() + "=" + s.id + "; HttpOnly; SameSite=Strict; Path=/");
    res.set_header("Location", "/");
    plain(res, 303, "logged in");
    return false;
  }
  const std::optional<Session> session = session_of(req);
  if (!session) {
    plain(res, 401, "not logged in: open the URL with the token that daq_monitor printed at its start");
    return false;
  }
  if (req.method == "POST") {
    // A page elsewhere may make the browser send a POST with our cookie (SameSite aside); it
    // cannot send our origin, nor read the CSRF token.
    const std::string origin = req.get_header_value("Origin");
    if (req.get_header_value_count("Origin") != 1 || !iequal(origin, "http://" + host)) {
      plain(res, 403, origin.empty() ? "a change needs the page's Origin" : "a change from another origin");
      return false;
    }
    // Compared with the token of this very session; that of another login does not do.
    if (req.get_header_value_count("X-CSRF-Token") != 1 ||
        !same_secret(req.get_header_value("X-CSRF-Token"), session->csrf)) {
      plain(res, 403, "a change needs the CSRF token of its login");
      return false;
    }
  }
  return true;
}

}  // namespace monitor::http
