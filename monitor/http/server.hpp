// The monitor's HTTP side: one page and a few read-only endpoints over a Watcher, served so that
// no client, slow or hostile, holds the server for long or reaches anything but them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/geometry.hpp"
#include "monitor/model/alarms.hpp"
#include "monitor/model/reference.hpp"
#include "monitor/model/watch.hpp"

namespace monitor::http {

class ControlRoutes;

// How much of the server one client may take.
struct ServerLimits {
  int workers = 16;                              // requests answered at once
  std::size_t queued = 64;                       // complete requests waiting for a worker
  std::chrono::milliseconds queue_wait{3000};    // a request that waited longer is refused
  std::chrono::milliseconds head_time{3000};     // for the request line and headers to arrive
  std::chrono::milliseconds request_time{5000};  // to answer one request
  std::size_t request_bytes = 16384;             // request line and headers of one request
  int per_address = 32;                          // connections of one client address at once
  int connections = 512;                         // connections at once
  std::chrono::milliseconds hold{1000};          // a status answer waits for news at most
  int holding = 4;                               // status answers waiting at once
};

// Serves, over watcher:
//   GET /              the page
//   GET /api/files     the known files of the directory (JSON)
//   GET /api/status    ?name=F[&after=N]: the figures of file F (JSON), with after waiting a
//                      little for a growing file's count to differ from N
//   GET /api/log       the tail of the card utilities' log (text)
//   GET /views.js      the page's drawing
//   GET /api/views     ?name=F[&k=K]: the accumulated views of file F (JSON): histograms, the
//                      hits of its latest frame at K, trends
//   GET /api/samples   ?name=F[&view=frame|subtracted|pedestal|noise|occupancy][&frame=K]
//                      [&order=slot|pixel|place][&k=K]: the samples the page draws (samples.hpp)
//   GET /api/geometry  the sensor's geometry the page draws in, with the pixel at each place
//                      (JSON, json.hpp)
//   GET /api/calibration  the gain the page can show values in electrons by (JSON), or null
// HEAD as GET; every other method gets 405, every other path 404.
class Server {
 public:
  // dir_label is the directory's name shown on the page.
  Server(model::Watcher& watcher, std::string dir_label, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Names that Host may carry beyond this machine's own (a DNS alias, the full name); before bind.
  void allow_hosts(std::vector<std::string> names);
  // Where GET /api/alarms takes the standing alarms from (JSON); before bind. Without it, none.
  void alarms_from(std::function<std::string()> alarms);
  // Where GET /api/against and /api/against-map take a file's comparison with its reference.
  void references_from(model::References& references);
  // Where GET /api/trends reads the runs' summaries: the run catalogue of dir.
  void trends_from(std::filesystem::path dir);
  // What POST /api/acknowledge?id=N and POST /api/reference?name=F do (given the client's
  // address); before bind. Without them, 404.
  void changes_from(std::function<model::Change(long long, const std::string&)> acknowledge,
                    std::function<model::Change(const std::string&, const std::string&)> set_reference);
  // The sensor's geometry the pictures are drawn in, read from file (empty: the default, which
  // holds until then); before bind.
  void set_geometry(formats::Geometry geometry, std::string file);
  // The calibration of the gain that the page may show values in (a JSON object, as
  // daq_monitor makes it), or null for none; before bind.
  void set_calibration(std::string json);
  // Run control (control.hpp): its login for every request, its endpoints and their POSTs, and
  // its panel on the page; before bind. control outlives the server.
  void enable_control(ControlRoutes& control);
  // Binds to address (numeric IPv4 or IPv6) and port, 0 picking a free one. The port bound, or
  // nothing with errno set when the system told why (0 otherwise).
  std::optional<int> bind(const std::string& address, int port);
  // The URLs under which others reach the page once bound: the bind address when it is one, else
  // this machine's name and each of its addresses.
  std::vector<std::string> urls() const;
  // Serves until stop(); false when it could not serve.
  bool run();
  // Ends run() soon: no new connection is taken, open ones end at their next request.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// True for an address of the loopback (127.0.0.0/8, ::1).
bool loopback_address(const std::string& address);

// The URL under which address and port are reached ("http://127.0.0.1:8080/", "http://[::1]:80/").
std::string url_of(const std::string& address, int port);

}  // namespace monitor::http
