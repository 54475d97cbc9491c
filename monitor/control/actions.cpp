#include "monitor/control/actions.hpp"

#include <mutex>

#include "catalogue/catalogue.hpp"

namespace monitor::control {

namespace {

std::mutex mutex;
std::vector<Action> actions;
std::vector<Alarm> alarms;

}  // namespace

bool record_action(const std::string&, Action action) {
  if (action.when.empty()) action.when = catalogue::utc_now();
  std::lock_guard lock(mutex);
  actions.push_back(std::move(action));
  return true;
}

bool record_alarm(const std::string&, Alarm alarm) {
  if (alarm.when.empty()) alarm.when = catalogue::utc_now();
  std::lock_guard lock(mutex);
  alarms.push_back(std::move(alarm));
  return true;
}

std::vector<Action> recent_actions(const std::string&, int most) {
  std::lock_guard lock(mutex);
  std::vector<Action> out;
  for (auto it = actions.rbegin(); it != actions.rend() && static_cast<int>(out.size()) < most; ++it)
    out.push_back(*it);
  return out;
}

}  // namespace monitor::control
