#include "monitor/http/control.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "monitor/control/actions.hpp"
#include "monitor/control/programs.hpp"
#include "monitor/http/json.hpp"
#include "monitor/page/control_js.hpp"
#include "program/utf8.hpp"

namespace monitor::http {

namespace {

using nlohmann::json;
using namespace monitor::control;

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void answer(httplib::Response& res, const Outcome& o) {
  switch (o.answer) {
    case Answer::done:
      res.set_content(text_of({{"message", o.message}}), "application/json");
      return;
    case Answer::refused:
      return plain(res, 400, o.message);
    case Answer::busy:
      return plain(res, 409, o.message);
    case Answer::missing:
      return plain(res, 404, o.message);
  }
}

// Text the page may edit and send back as it is: UTF-8 without NUL.
bool editable(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = program::utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

json step_json(const Step& s) {
  if (s.kind == Step::Kind::pause) return {{"pause", s.seconds}, {"line", s.line}};
  return {{"program", s.program}, {"args", s.args}, {"note", s.note}, {"line", s.line}};
}

json state_json(const StateShown& s, const Session& session) {
  json j;
  j["csrf"] = session.csrf;
  j["session"] = session.shown;
  j["running"] = s.running ? json{{"pid", s.running->pid},     {"program", s.running->program},
                                  {"args", s.running->args},   {"note", s.running->note},
                                  {"since", s.running->since}, {"stopping", s.running->stopping}}
                           : json(nullptr);
  j["holder"] = s.holder ? json(*s.holder) : json(nullptr);
  j["holder_ours"] = s.holder_ours;
  j["last"] =
      s.last ? json{{"program", s.last->program},   {"args", s.last->args},
                    {"note", s.last->note},         {"ended", s.last->ended},
                    {"status", s.last->status},     {"run", s.last->run ? json(*s.last->run) : json(nullptr)},
                    {"complete", s.last->complete}, {"why", s.last->why}}
             : json(nullptr);
  if (s.plan) {
    json steps = json::array();
    for (const Step& st : s.plan->steps) steps.push_back(step_json(st));
    j["plan"] = {{"name", s.plan->name},       {"steps", steps},
                 {"at", s.plan->at},           {"state", s.plan->state},
                 {"message", s.plan->message}, {"pause_left", s.plan->pause_left}};
  } else {
    j["plan"] = nullptr;
  }
  return j;
}

// The body of a change as a JSON object, or nothing after a 400.
std::optional<json> body_of(const httplib::Request& req, httplib::Response& res) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    plain(res, 400, "the request's body is a JSON object");
    return std::nullopt;
  }
  return j;
}

bool string_of(const json& j, const char* key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

void ControlRoutes::install(httplib::Server& http,
                            std::function<std::string(const httplib::Request&)> client_of) {
  login_.on_login([this](const Session& s) {
    record_action(controller_.dir(), {"", "login", "", s.client, login_.shown(), s.shown});
  });
  http.Get("/control\\.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(reinterpret_cast<const char*>(control_js), sizeof control_js,
                    "text/javascript; charset=utf-8");
  });
  // The login has been checked before any of these (Login::admit).
  const auto who = [this, client_of](const httplib::Request& req) {
    const std::optional<Session> s = login_.session_of(req);
    return Who{client_of(req), login_.shown(), s ? s->shown : ""};
  };
  http.Get("/api/control/state", [this](const httplib::Request& req, httplib::Response& res) {
    const std::optional<Session> session = login_.session_of(req);
    if (!session) return plain(res, 401, "not logged in");
    json j = state_json(controller_.state(), *session);
    json programs = json::array();
    for (const Startable& p : startable())
      programs.push_back({{"name", p.name}, {"operands", operands_text(p.takes)}, {"acquires", p.acquires}});
    j["programs"] = programs;
    json plans = json::array();
    for (const PlanFile& p : controller_.plans()) {
      json steps = json::array();
      for (const Step& st : p.steps) steps.push_back(step_json(st));
      plans.push_back({{"name", p.name}, {"steps", steps}, {"error", p.error}});
    }
    j["plans"] = plans;
    json actions = json::array();
    for (const Action& a : recent_actions(controller_.dir(), 20))
      actions.push_back({{"when", a.when},
                         {"what", a.what},
                         {"detail", a.detail},
                         {"address", a.address},
                         {"login", a.login},
                         {"session", a.session},
                         {"run", a.run ? json(*a.run) : json(nullptr)}});
    j["actions"] = actions;
    j["alarms"] = standing_alarms(controller_.dir(), 10);
    res.set_content(text_of(j), "application/json");
  });
  http.Get("/api/control/config", [this](const httplib::Request&, httplib::Response& res) {
    json files = json::array();
    for (const ConfigShown& c : controller_.configs()) {
      json history = json::array();
      for (const VersionShown& v : controller_.history(c.name))
        history.push_back({{"hash", v.hash}, {"seen", v.seen}});
      const bool text = c.content && editable(*c.content);
      files.push_back({{"name", c.name},
                       {"content", text ? json(*c.content) : json(nullptr)},
                       {"exists", c.content.has_value()},
                       {"hash", c.hash},
                       {"problem", c.content && !text ? "not text: shown nor edited here" : c.problem},
                       {"history", history}});
    }
    res.set_content(text_of({{"files", files}}), "application/json");
  });
  http.Get("/api/control/version", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value_count("hash") != 1) return plain(res, 400, "hash=H");
    const std::optional<std::string> content = controller_.version(req.get_param_value("hash"));
    if (!content) return plain(res, 404, "that version's content is not kept");
    if (!editable(*content)) return plain(res, 404, "that version is not text");
    res.set_content(text_of({{"content", *content}}), "application/json");
  });

  // The changes: POST only.
  for (const char* path : {"/api/control/start", "/api/control/stop", "/api/control/config",
                           "/api/control/plan/start", "/api/control/plan/stop"}) {
    if (std::string_view(path) == "/api/control/config") continue;  // it has a GET of its own
    http.Get(path, [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", "POST");
      plain(res, 405, "a change is a POST from the page");
    });
  }
  http.Post("/api/control/start", [this, who](const httplib::Request& req, httplib::Response& res) {
    const std::optional<json> body = body_of(req, res);
    if (!body) return;
    std::string program, note;
    std::vector<std::string> args;
    const auto a = body->find("args");
    bool ok = string_of(*body, "program", program) && string_of(*body, "note", note);
    if (a != body->end()) {
      ok = ok && a->is_array();
      if (ok)
        for (const json& x : *a) {
          if (!x.is_string()) {
            ok = false;
            break;
          }
          args.push_back(x.get<std::string>());
        }
    }
    if (!ok) return plain(res, 400, "a start is {\"program\": NAME, \"args\": [TEXT...], \"note\": TEXT}");
    answer(res, controller_.start(program, args, note, who(req)));
  });
  http.Post("/api/control/stop", [this, who](const httplib::Request& req, httplib::Response& res) {
    answer(res, controller_.stop(who(req)));
  });
  http.Post("/api/control/config", [this, who](const httplib::Request& req, httplib::Response& res) {
    const std::optional<json> body = body_of(req, res);
    if (!body) return;
    std::string name, content, base;
    if (!string_of(*body, "name", name) || !string_of(*body, "content", content) ||
        !string_of(*body, "base", base))
      return plain(res, 400, "a change is {\"name\": FILE, \"content\": TEXT, \"base\": HASH}");
    answer(res, controller_.write_config(name, content, base, who(req)));
  });
  http.Post("/api/control/plan/start", [this, who](const httplib::Request& req, httplib::Response& res) {
    const std::optional<json> body = body_of(req, res);
    if (!body) return;
    std::string name;
    if (!string_of(*body, "name", name)) return plain(res, 400, "a plan's start is {\"name\": NAME}");
    answer(res, controller_.start_plan(name, who(req)));
  });
  http.Post("/api/control/plan/stop", [this, who](const httplib::Request& req, httplib::Response& res) {
    answer(res, controller_.stop_plan(who(req)));
  });
}

}  // namespace monitor::http
