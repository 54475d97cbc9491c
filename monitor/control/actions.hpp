// The record of what the page did: every control action (a login, a start, a stop, a plan, a
// change of the card's configuration) in the actions of the directory's run catalogue, and every
// alarm of a plan in its alarms. Recording comes second: a catalogue that cannot be written is a
// warning on standard error, and the action stands.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace monitor::control {

struct Action {
  std::string when;     // UTC, as the catalogue writes times (now, when empty)
  std::string what;     // "login", "start", "plan step", "stop", "config", "plan start", "plan stop"
  std::string detail;   // the command line, the plan; "adc.dro OLD_HASH -> NEW_HASH" for a change
  std::string address;  // the client's address
  std::string login;    // the public id of the token's login (never the token)
  std::string session;  // the public id of the session (never its cookie)
  std::optional<long long> run{};
};

// Records action in the catalogue of dir; false after a warning.
bool record_action(const std::string& dir, Action action);
// Raises the alarm text for a plan (of run, when one ended badly) in the catalogue of dir; false
// after a warning.
bool record_alarm(const std::string& dir, const std::string& plan, const std::string& text,
                  std::optional<long long> run);
// The newest actions of the catalogue of dir, newest first, at most most.
std::vector<Action> recent_actions(const std::string& dir, int most);

// The alarms that stand in the catalogue of dir (not cleared), newest first, at most most:
// "RAISED TEXT".
std::vector<std::string> standing_alarms(const std::string& dir, int most);

// The detail of a configuration change, and back.
std::string config_detail(const std::string& name, const std::string& old_hash, const std::string& new_hash);
bool read_config_detail(const std::string& detail, const std::string& name, std::string& old_hash,
                        std::string& new_hash);

}  // namespace monitor::control
