// The record of what the page did: every control action (a login, a start, a stop, a plan, a
// change of the card's configuration) and every alarm of a plan, kept in the run catalogue of
// the directory. Recording comes second: a catalogue that cannot be written is a warning.
#pragma once

#include <string>
#include <vector>

namespace monitor::control {

struct Action {
  std::string when;                // UTC, as the catalogue writes times
  std::string what;                // "start", "stop", "config", "plan start", "plan stop", "login"
  std::string detail;              // the command line, the file, the plan
  std::string address;             // the client's address
  std::string session;             // the login's id (never its token)
  std::string old_hash, new_hash;  // of a configuration file changed
};

struct Alarm {
  std::string when;
  std::string text;
};

// Records action (its when filled in when empty) in the catalogue of dir; false after a warning
// on standard error.
bool record_action(const std::string& dir, Action action);
// Records an alarm of a plan in the catalogue of dir; false after a warning.
bool record_alarm(const std::string& dir, Alarm alarm);
// The newest actions recorded in the catalogue of dir, newest first, at most most.
std::vector<Action> recent_actions(const std::string& dir, int most);

}  // namespace monitor::control
