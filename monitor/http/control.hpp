// The HTTP side of run control (daq_monitor --control): the login that every request passes
// (login.hpp), and the control endpoints over a control::Controller:
//   GET  /control.js                 the page's control panel
//   GET  /api/control/state          the login's CSRF token, what runs, who holds the
//                                    directory, the last run's end, the plan, the programs, the
//                                    plans, the latest actions (JSON)
//   GET  /api/control/config         the card's configuration files, each with its hash and
//                                    its history by hash (JSON)
//   GET  /api/control/version        ?hash=H: a configuration's content kept by its hash
//   POST /api/control/start          {"program", "args": [...], "note"}
//   POST /api/control/stop
//   POST /api/control/config         {"name", "content", "base": the hash it was edited from}
//   POST /api/control/plan/start     {"name"}
//   POST /api/control/plan/stop
// A GET of a changing endpoint gets 405. Answers of a change: 200 with {"message"}; 400 (a
// request that is wrong), 404, 409 (not now: who holds the directory) with the reason as text.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "monitor/control/control.hpp"
#include "monitor/http/login.hpp"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace monitor::http {

// Where the changing endpoints are, and the largest body a change may carry.
inline constexpr const char* control_prefix = "/api/control/";
inline constexpr std::size_t control_body_bytes = 4 * control::config_bytes;

class ControlRoutes {
 public:
  ControlRoutes(control::Controller& controller, Login& login) : controller_(controller), login_(login) {}
  // Adds the endpoints to http; client_of gives a request's client address.
  void install(httplib::Server& http, std::function<std::string(const httplib::Request&)> client_of);
  Login& login() { return login_; }

 private:
  control::Controller& controller_;
  Login& login_;
};

}  // namespace monitor::http
