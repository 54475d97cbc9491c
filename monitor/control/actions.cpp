/*
 * Writes control actions and plan alarms into a directory's run catalogue and reads the newest
 * back, opening the catalogue anew in each call. When the catalogue throws a std::exception, the
 * writers complain and return false, and the readers return what they have gathered so far. The
 * text that config_detail builds is what read_config_detail takes apart, so the two must change
 * together.
 */
#include "monitor/control/actions.hpp"

#include <cstdio>

#include "catalogue/catalogue.hpp"
#include "program/program.hpp"

namespace monitor::control {

namespace {

// A writer waits this long at most for another's lock.
constexpr int busy_ms = 1000;

std::filesystem::path catalogue_of(const std::string& dir) {
  return std::filesystem::path(dir) / catalogue::default_file;
}

}  // namespace

bool record_action(const std::string& dir, Action action) {
  try {
    catalogue::Catalogue db = catalogue::Catalogue::open_for_writing(catalogue_of(dir), busy_ms);
    catalogue::ActionRecord a;
    a.at = action.when;
    a.what = action.what;
    a.address = action.address;
    a.login = action.login;
    a.session = action.session;
    a.detail = action.detail;
    a.run = action.run;
    db.record_action(a);
    return true;
  } catch (const std::exception& e) {
    program::complain("%s: %s; the action \"%s\" is not recorded", catalogue::default_file, e.what(),
                      action.what.c_str());
    return false;
  }
}

bool record_alarm(const std::string& dir, const std::string& plan, const std::string& text,
                  std::optional<long long> run) {
  try {
    catalogue::Catalogue db = catalogue::Catalogue::open_for_writing(catalogue_of(dir), busy_ms);
    catalogue::AlarmRecord a;
    a.run = run;
    // The path is relative to the directory: plan night gives plans/night.plan.
    a.file = "plans/" + plan + ".plan";
    a.condition = "plan";
    a.severity = "bad";
    a.text = text;
    db.raise_alarm(a);
    return true;
  } catch (const std::exception& e) {
    program::complain("%s: %s; the alarm of plan %s is not recorded", catalogue::default_file, e.what(),
                      plan.c_str());
    return false;
  }
}

// A catalogue that cannot be opened gives an empty list, which the caller cannot tell from one
// without actions.
std::vector<Action> recent_actions(const std::string& dir, int most) {
  std::vector<Action> out;
  try {
    catalogue::Catalogue db = catalogue::Catalogue::open_read_only(catalogue_of(dir));
    catalogue::RecentQuery q;
    q.limit = most;
    for (const catalogue::ActionRecord& a : db.actions(q))
      out.push_back({a.at, a.what, a.detail, a.address, a.login, a.session, a.run});
  } catch (const std::exception&) {
  }
  return out;
}

std::vector<std::string> standing_alarms(const std::string& dir, int most) {
  std::vector<std::string> out;
  try {
    catalogue::Catalogue db = catalogue::Catalogue::open_read_only(catalogue_of(dir));
    catalogue::RecentQuery q;
    q.limit = most;
    // An alarm of run 12 reads "RAISED run 12: TEXT"; one that belongs to no run goes without the
    // middle part.
    for (const catalogue::AlarmRecord& a : db.alarms(true, q))
      out.push_back(a.raised + " " + (a.run ? "run " + std::to_string(*a.run) + ": " : "") + a.text);
  } catch (const std::exception&) {
  }
  return out;
}

// An empty old hash, for a file that did not exist before, is written as the word none.
std::string config_detail(const std::string& name, const std::string& old_hash, const std::string& new_hash) {
  return name + " " + (old_hash.empty() ? "none" : old_hash) + " -> " + new_hash;
}

// The outputs are touched only when the detail fits; the space after name keeps a longer file name
// with the same beginning from matching.
bool read_config_detail(const std::string& detail, const std::string& name, std::string& old_hash,
                        std::string& new_hash) {
  if (detail.rfind(name + " ", 0) != 0) return false;
  const std::string rest = detail.substr(name.size() + 1);
  const std::size_t arrow = rest.find(" -> ");
  if (arrow == std::string::npos) return false;
  old_hash = rest.substr(0, arrow);
  if (old_hash == "none") old_hash.clear();
  // 4 is the length of the arrow with its two spaces.
  new_hash = rest.substr(arrow + 4);
  return true;
}

}  // namespace monitor::control
