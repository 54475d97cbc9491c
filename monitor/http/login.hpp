// The login of a monitor that controls runs: a random token, printed at start inside the URL that
// carries it, is exchanged for a session cookie (HttpOnly, SameSite=Strict) and taken out of the
// address bar; every request then needs the cookie, and every changing one is a POST from the
// page's own origin carrying the session's CSRF token. Failed logins are bounded per client
// address and in all. Tokens are compared in constant time and never written anywhere but to
// standard output at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace monitor::http {

// n random bytes from the kernel (getrandom) as lower-case hexadecimal; throws when there are none.
std::string random_hex(std::size_t n);

// Whether a and b are equal, in a time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

// Failed logins: at most per_address in window from one client address, at most overall from
// all; beyond that every attempt is refused until the oldest failure leaves the window.
class FailedLogins {
 public:
  using Clock = std::chrono::steady_clock;
  FailedLogins(int per_address = 5, int overall = 20, std::chrono::seconds window = std::chrono::seconds(60))
      : per_address_(per_address), overall_(overall), window_(window) {}
  // Nothing while client may try; else the seconds to wait before the next try.
  std::optional<long long> wait_before(const std::string& client, Clock::time_point now);
  void failed(const std::string& client, Clock::time_point now);

 private:
  void forget(Clock::time_point now);
  int per_address_, overall_;
  std::chrono::seconds window_;
  std::deque<std::pair<Clock::time_point, std::string>> failures_;  // oldest first
};

// A session of the login: its cookie's secret id, its CSRF token and its public id (which the
// actions record, never the cookie or the token).
struct Session {
  std::string id;
  std::string csrf;
  std::string shown;
  std::string client;  // the address it logged in from
  std::string since;   // UTC
};

class Login {
 public:
  Login();
  // The port served names the cookie, so that two monitors of one host keep theirs apart; once bound.
  void set_port(int port) { port_ = port; }

  const std::string& token() const { return token_; }
  // The public id of this login (of its token), which the actions record.
  const std::string& shown() const { return shown_; }
  // Called with each new session (to record the login); before serving.
  void on_login(std::function<void(const Session&)> call) { on_login_ = std::move(call); }
  std::string cookie_name() const;

  // The checks of a request from client (its address) with host (its Host, already checked):
  // the token's exchange at "/?token=T" (a redirect to "/" with the cookie), the cookie on every
  // request, and a POST's Origin and CSRF token. False when it was answered here.
  bool admit(const httplib::Request& req, httplib::Response& res, const std::string& client,
             const std::string& host);
  // The login of a request that admit() let through.
  std::optional<Session> session_of(const httplib::Request& req) const;

 private:
  std::optional<Session> find(std::string_view id) const;

  std::string token_;
  std::string shown_;
  int port_ = 0;
  std::function<void(const Session&)> on_login_;
  mutable std::mutex mutex_;
  std::vector<Session> sessions_;  // newest last; a bounded number
  FailedLogins failures_;
};

}  // namespace monitor::http
