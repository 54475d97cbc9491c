// Running daq_monitor beside recorders in a working directory (each a support::Child, under a
// watchdog), and talking to the monitor over the loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/launch.hpp"
#include "support/workdir.hpp"

namespace monitortest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a test waits at most for what it needs (support::patience).
inline constexpr std::chrono::milliseconds patience{static_cast<long long>(support::patience * 1000)};
// The monitor begins its answer within a minute however slow its work (its front's bound):
// a client waits that long before it takes the answer for lost.
inline constexpr std::chrono::seconds answer_limit{60};

// daq_monitor serving dir on a free loopback port.
class Monitor {
 public:
  explicit Monitor(const fs::path& dir, std::vector<std::string> extra = {}, support::Launch launch = {}) {
    std::vector<std::string> argv{support::program_path("daq_monitor"), dir.string(), "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_.emplace(dir, argv, std::move(launch));
    const std::regex url(R"(on (http://[^ ]+:([0-9]+)/))");
    const Clock::time_point until = Clock::now() + patience;
    while (Clock::now() < until && child_->running()) {
      std::smatch m;
      const std::string text = err();
      if (std::regex_search(text, m, url)) {
        url_ = m[1];
        port_ = std::stoi(m[2]);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("daq_monitor did not tell its URL: " + err());
  }
  ~Monitor() {
    if (child_) child_->stop(SIGTERM);
  }

  int port() const { return port_; }
  const std::string& url() const { return url_; }
  // What it has told on standard error so far.
  std::string err() const { return child_->err(); }
  // A client of it that waits for an answer as long as the monitor may take to begin one (a
  // first look at a directory of many files on a slow machine).
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(answer_limit);
    c->set_read_timeout(answer_limit);
    c->set_write_timeout(answer_limit);
    return c;
  }
  support::Child& process() { return *child_; }

 private:
  std::optional<support::Child> child_;
  std::string url_;
  int port_ = 0;
};

// A connected loopback socket to port at address to (IPv4 or IPv6), closed at the end. With
// from, the connection comes from that address (any of 127.0.0.0/8 is this machine's, so that
// each can play a client of its own).
class Socket {
 public:
  explicit Socket(int port, const std::string& to = "127.0.0.1", const std::string& from = "") {
    sockaddr_storage a{};
    socklen_t len = 0;
    const bool v6 = to.find(':') != std::string::npos;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, to.c_str(), &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, to.c_str(), &a4->sin_addr);
      len = sizeof *a4;
    }
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && !from.empty()) {
      // The port is chosen at connect, among those free for this peer.
      int yes = 1;
      ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &b.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) fail("cannot bind " + from);
    }
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) fail("cannot connect");
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  [[noreturn]] void fail(const std::string& what) {
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(what + ": " + why);
  }

  // What arrives within limit, up to the end of the connection.
  std::string receive(std::chrono::milliseconds limit, bool until_closed = true) const {
    std::string got;
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
      if (!until_closed && got.find("\r\n\r\n") != std::string::npos) break;
    }
    return got;
  }
  // True when the peer closed the connection (seen by receive).
  bool closed() const { return closed_; }
  // True while nothing has come from the peer, not even the end of the connection.
  bool quiet() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  mutable bool closed_ = false;
};

// The status code of a raw HTTP answer, or 0.
inline int status_of(const std::string& answer) {
  int code = 0;
  if (std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &code) != 1) return 0;
  return code;
}

// The answer to request, sent whole on a connection of its own.
inline std::string raw_request(int port, const std::string& request, const std::string& to = "127.0.0.1") {
  Socket s(port, to);
  s.send(request);
  return s.receive(answer_limit);
}

// One GET with "Connection: close" sent as the bytes given for the target, with the Host
// header given (by default the monitor's own address).
inline std::string raw_get(int port, const std::string& target, const std::string& host = {}) {
  Socket s(port);
  s.send("GET " + target + " HTTP/1.1\r\nHost: " +
         (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\nConnection: close\r\n\r\n");
  return s.receive(answer_limit);
}

// Puts a pause of seconds before each acquisition of the emulated card in dir, as a card that
// delivers its frames at a pace of its own: a run then lasts at least as long on every machine,
// and a monitor has no more to read per update on a slow one.
inline void pace_card(const support::Workdir& dir, double seconds) {
  // Under its own name, as the card's log tells it.
  dir.utility("rorc_receive", "#!/bin/bash\nsleep " + std::to_string(seconds) + "\nexec -a \"$0\" '" +
                                  support::program_path("emulator/rorc_receive") + "' \"$@\"\n");
}

// Polls until done() or limit; false on the limit.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = patience) {
  const Clock::time_point until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace monitortest
