#include "monitor/http/front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "monitor/http/request.hpp"
#include "program/files.hpp"

namespace monitor::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int left_ms(Clock::time_point until, int most) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, most));
}

// The client's address as text, an IPv4 address mapped into IPv6 as IPv4.
std::string peer_of(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6))
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  }
  return text;
}

// A short answer of the front itself, sent without waiting.
void answer(int fd, int status, const char* reason, const char* extra = "") {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
                     "X-Content-Type-Options: nosniff\r\nConnection: close\r\n" +
                     extra + "Content-Length: " + std::to_string(std::strlen(reason) + 1) + "\r\n\r\n" +
                     reason + "\n";
  [[maybe_unused]] const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

class Front::Impl {
 public:
  explicit Impl(FrontLimits limits)
      : limits_(limits),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        reserve_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

  std::optional<int> listen(const std::string& address, int port) {
    sockaddr_storage a{};
    socklen_t len = 0;
    int family = AF_INET;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
               ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof(sockaddr_in6);
      family = AF_INET6;
    } else {
      errno = EINVAL;
      return std::nullopt;
    }
    program::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    // Address reuse for quick restarts, never port sharing: a second monitor on a port in use
    // must fail, not take half of the first one's clients. "::" takes IPv4 clients as well.
    int yes = 1, no = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 1024) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      const int e = errno;
      fd.close();
      errno = e;
      return std::nullopt;
    }
    listener_ = std::move(fd);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }

  void run(int back) {
    back_ = back;
    std::vector<std::thread> workers;
    for (int i = 0; i < limits_.workers; ++i) workers.emplace_back([this] { work(); });
    loop();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers) t.join();
    for (Job& job : jobs_) close_connection(job.fd);
    jobs_.clear();
  }

  void allow_posts(std::string prefix, std::size_t bytes) {
    limits_.post_prefix = std::move(prefix);
    limits_.body_bytes = bytes;
  }

  void stop() {
    stopping_flag_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  bool relayed(int port) const { return client_of(port).has_value(); }

  std::optional<std::string> client_of(int port) const {
    std::lock_guard lock(ports_mutex_);
    const auto it = relay_ports_.find(port);
    if (it == relay_ports_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // A connection whose request head is still arriving, or that is being closed after an answer
  // of the front (what the client still sends is read and dropped for a moment, so that the
  // answer is not lost to a reset).
  struct Pending {
    int fd;
    std::string address;
    HeadReader head;
    Clock::time_point deadline;
    bool draining = false;
    std::size_t drained = 0;
  };
  struct Job {
    int fd;
    std::string head;
    Clock::time_point queued;
    std::string address;
  };

  void loop() {
    std::vector<Pending> pending;
    std::vector<pollfd> polls;
    while (!stopping_flag_) {
      polls.clear();
      polls.push_back({wake_.get(), POLLIN, 0});
      const bool resting = Clock::now() < resting_until_;
      polls.push_back({resting ? -1 : listener_.get(), POLLIN, 0});  // a negative descriptor is left out
      Clock::time_point next = resting ? resting_until_ : Clock::now() + milliseconds(1000);
      for (const Pending& p : pending) {
        polls.push_back({p.fd, POLLIN, 0});
        next = std::min(next, p.deadline);
      }
      const int r = ::poll(polls.data(), polls.size(), left_ms(next, 1000));
      if (r < 0 && errno != EINTR) {
        // Out of kernel memory, or more descriptors asked for than the process may have: the
        // front waits a moment rather than giving up its listener.
        std::this_thread::sleep_for(milliseconds(10));
      }
      if (stopping_flag_) break;
      const Clock::time_point now = Clock::now();
      // Connections first (their indices match polls), then new ones.
      std::vector<Pending> kept;
      kept.reserve(pending.size());
      for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        const short events = r > 0 ? polls[i + 2].revents : 0;
        if (events) {
          if (!take(p)) continue;
        } else if (now >= p.deadline) {
          if (!p.draining) answer(p.fd, 408, "the request took too long");
          close_connection(p.fd, p.address);
          continue;
        }
        kept.push_back(std::move(p));
      }
      pending.swap(kept);
      if (r > 0 && (polls[1].revents & POLLIN)) accept_all(pending);
    }
    for (Pending& p : pending) close_connection(p.fd, p.address);
    listener_.close();
  }

  void accept_all(std::vector<Pending>& pending) {
    for (;;) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      const int fd =
          ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: a waiting connection is taken with the one kept in reserve and
          // closed at once, rather than left for the listener to spin on. (accept tells of the
          // missing descriptor before it looks for a connection, so EAGAIN then ends the round.)
          // Without a reserve the listener rests a moment.
          if (!reserve_) {
            resting_until_ = Clock::now() + milliseconds(100);
            return;
          }
          reserve_.close();
          // Taken and closed at once.
          const bool refused =
              program::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0;
          reserve_ = program::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          if (refused) continue;
        }
        return;
      }
      std::string address = peer_of(a);
      bool refused = false;
      {
        std::lock_guard lock(count_mutex_);
        int& mine = per_address_[address];
        if (total_ >= limits_.connections || mine >= limits_.per_address) {
          refused = true;
          if (mine == 0) per_address_.erase(address);
        } else {
          ++mine;
          ++total_;
        }
      }
      if (refused) {
        answer(fd, 503, "too many connections", "Retry-After: 1\r\n");
        ::close(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      pending.push_back(
          {fd, std::move(address),
           HeadReader({limits_.head_bytes, limits_.line_bytes, limits_.post_prefix, limits_.body_bytes}),
           Clock::now() + limits_.head_time, false, 0});
    }
  }

  // Reads what arrived on p; false when p is done with (handed on or closed).
  bool take(Pending& p) {
    char buffer[4096];
    for (;;) {
      const std::size_t room = p.draining ? sizeof buffer : std::min(sizeof buffer, p.head.room());
      const ssize_t n = ::recv(p.fd, buffer, room, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_connection(p.fd, p.address);
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (p.draining) {
        p.drained += static_cast<std::size_t>(n);
        if (p.drained > 65536) {  // a client that keeps sending is cut off
          close_connection(p.fd, p.address);
          return false;
        }
        continue;
      }
      switch (p.head.take({buffer, static_cast<std::size_t>(n)})) {
        case HeadReader::State::more:
          continue;
        case HeadReader::State::refused:
          return refuse(p, p.head.refusal());
        case HeadReader::State::complete:
          hand_on(p);
          return false;
      }
    }
  }

  bool refuse(Pending& p, const Refusal& why) {
    answer(p.fd, why.status, why.reason, why.extra);
    ::shutdown(p.fd, SHUT_WR);
    p.draining = true;
    p.deadline = std::min(p.deadline, Clock::now() + milliseconds(500));
    return true;
  }

  void hand_on(Pending& p) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && jobs_.size() < limits_.queued) {
        jobs_.push_back({p.fd, p.head.head(), Clock::now(), p.address});
        ready_.notify_one();
        release(p.address);  // connections per address bound those still sending their request
        return;
      }
    }
    answer(p.fd, 503, "busy, try again", "Retry-After: 1\r\n");
    close_connection(p.fd, p.address);
  }

  // A connection's request head is whole, or the connection gone: its address may open another.
  void release(const std::string& address) {
    std::lock_guard lock(count_mutex_);
    const auto it = per_address_.find(address);
    if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
  }

  void close_connection(int fd) {
    ::close(fd);
    std::lock_guard lock(count_mutex_);
    --total_;
  }

  void close_connection(int fd, const std::string& address) {
    release(address);
    close_connection(fd);
  }

  void work() {
    std::vector<char> buffer(65536);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (Clock::now() - job.queued > limits_.queue_wait)
        answer(job.fd, 503, "busy, try again", "Retry-After: 1\r\n");
      else
        relay(job, buffer);
      ::shutdown(job.fd, SHUT_WR);
      close_connection(job.fd);
    }
  }

  // Waits until fd is ready for events, or the deadline or a stop; false then.
  bool wait(int fd, short events, Clock::time_point deadline) const {
    for (;;) {
      if (stopping_flag_ || Clock::now() >= deadline) return false;
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, left_ms(deadline, 100));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool send_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) const {
    while (size > 0) {
      if (!wait(fd, POLLOUT, deadline)) return false;
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Hands the request to the server behind and copies its answer to the client.
  void relay(const Job& job, std::vector<char>& buffer) {
    const Clock::time_point deadline = Clock::now() + limits_.answer_time;
    const program::UniqueFd back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!back) return answer(job.fd, 503, "busy, try again", "Retry-After: 1\r\n");
    const int fd = back.get();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(back_));
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // The port is the kernel's choice at connect, which may take one whose last connection
    // to the server behind still waits out its TIME_WAIT; it is known to the server behind
    // before the request goes out.
    const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const bool in_progress = r != 0 && errno == EINPROGRESS;
    bool connected = r == 0 || in_progress;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    std::optional<int> port;  // the connection's own, known to the server behind
    if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_port != 0) {
      port = ntohs(local.sin_port);
      std::lock_guard lock(ports_mutex_);
      relay_ports_[*port] = job.address;
    }
    connected = connected && port;
    if (connected && in_progress) {
      int error = 0;
      socklen_t elen = sizeof error;
      connected = wait(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) == 0 &&
                  error == 0;
    }
    bool sent_any = false;
    if (connected && send_all(fd, job.head.data(), job.head.size(), deadline)) {
      // The server's own work (a first look at a directory of many files on a slow disk) may
      // take longer than the client is given to take the answer.
      Clock::time_point until = Clock::now() + limits_.work_time;
      for (;;) {
        if (!wait(fd, POLLIN, until)) break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) break;
        if (!sent_any) until = Clock::now() + limits_.answer_time;
        sent_any = true;
        if (!send_all(job.fd, buffer.data(), static_cast<std::size_t>(n), until)) break;
      }
    }
    if (!sent_any) answer(job.fd, 503, "busy, try again", "Retry-After: 1\r\n");
    if (port) {
      std::lock_guard lock(ports_mutex_);
      relay_ports_.erase(*port);
    }
  }

  FrontLimits limits_;
  program::UniqueFd listener_;
  program::UniqueFd wake_;
  program::UniqueFd reserve_;  // a descriptor given up to refuse a connection when there are no more
  Clock::time_point resting_until_{};
  int back_ = 0;
  std::atomic<bool> stopping_flag_{false};

  std::mutex mutex_;  // the jobs
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;

  std::mutex count_mutex_;  // connections held, per address and in all
  std::map<std::string, int> per_address_;
  int total_ = 0;

  mutable std::mutex ports_mutex_;
  std::map<int, std::string> relay_ports_;  // the local ports of relayed requests, their clients' addresses
};

Front::Front(FrontLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
Front::~Front() = default;
std::optional<int> Front::listen(const std::string& address, int port) {
  return impl_->listen(address, port);
}
void Front::run(int back) { impl_->run(back); }
void Front::stop() { impl_->stop(); }
void Front::allow_posts(std::string prefix, std::size_t bytes) {
  impl_->allow_posts(std::move(prefix), bytes);
}
bool Front::relayed(int port) const { return impl_->relayed(port); }
std::optional<std::string> Front::client_of(int port) const { return impl_->client_of(port); }

}  // namespace monitor::http
