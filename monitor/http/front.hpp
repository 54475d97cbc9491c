// The monitor's accept front: it takes every connection on the public address and reads each
// request line and headers itself, all connections in one poll loop, within one deadline for the
// whole request head and a bound on its bytes, with a bound on the connections of each client
// address. Only a complete request head takes a worker, which hands it to the HTTP server behind
// (on a private loopback port) and relays the answer back. So clients that send slowly, or
// nothing, hold a file descriptor for a few seconds but never a worker, and a normal client is
// answered at once beside them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace monitor::http {

struct FrontLimits {
  std::chrono::milliseconds head_time{3000};    // the request line and headers arrive within
  std::size_t head_bytes = 16384;               // request line and headers, at most
  std::size_t line_bytes = 8192;                // the request line alone; longer gets 414
  int per_address = 32;                         // connections of one client address at once
  int connections = 512;                        // connections held at once, all addresses
  int workers = 16;                             // answers relayed at once
  std::size_t queued = 64;                      // complete requests waiting for a worker
  std::chrono::milliseconds queue_wait{3000};   // a request that waited longer gets 503
  std::chrono::milliseconds answer_time{5000};  // to relay one answer to the client
  std::chrono::milliseconds work_time{60000};   // for the server behind to begin its answer
  std::string post_prefix{};                    // POST taken to targets that begin with it,
  std::size_t body_bytes = 0;                   // with a body of at most this (0: no POST)
};

class Front {
 public:
  explicit Front(FrontLimits limits = {});
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Listens on address (numeric IPv4 or IPv6) and port, 0 picking a free one. The port, or
  // nothing with errno set.
  std::optional<int> listen(const std::string& address, int port);
  // Serves until stop(), handing complete requests to the server on loopback port back.
  void run(int back);
  // Takes POST requests to the targets that begin with prefix, with a body of at most bytes
  // (FrontLimits::post_prefix, body_bytes); before run().
  void allow_posts(std::string prefix, std::size_t bytes);
  // Ends run() soon; requests being answered are cut off within 100 ms.
  void stop();
  // True when a connection from local port port of 127.0.0.1 was made by the front: the server
  // behind answers only those.
  bool relayed(int port) const;
  // The address of the client whose request the front relays from local port port; nothing
  // when it relays none from there.
  std::optional<std::string> client_of(int port) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace monitor::http
