#include "monitor/monitor_routes.hpp"

#include "http/route_json.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;
using monitor::InsertionRegistry;
using monitor::MonitorService;
using monitor::PageModel;

bool refused(Response& res, const monitor::RegistryAnswer& a) {
  if (a.status == 200) return false;
  reply_error(res, a.status, a.detail);
  return true;
}

// Every extension route goes through this: a wrong or missing pairing secret gets 401 and
// nothing else runs.
RouteHandler paired(MonitorService& s, RouteHandler inner) {
  return [&s, inner = std::move(inner)](const Request& req, Response& res) {
    if (!s.pairing_matches(req.header(kPairingHeader))) {
      reply_error(res, 401, "This browser extension is not paired with Tarn; enter the pairing code in its options.");
      return;
    }
    inner(req, res);
  };
}

json insertion_json(const monitor::Insertion& e) {
  json j{{"nonce", e.nonce}, {"target", e.target}};
  if (e.target == "active") {
    j["text"] = e.text;
    j["page_id"] = e.page_id;
  }
  return j;
}

// The body of a wait: {"waiter", "page_ids", "seen"}; the error names the field.
std::optional<monitor::RequestWait> parse_wait(const json& body, std::string& error) {
  monitor::RequestWait w;
  const json waiter = body.value("waiter", json(nullptr));
  if (!waiter.is_string() || !monitor::valid_nonce(waiter.get<std::string>())) {
    error = "waiter must be 16 to 64 lower-case hex digits";
    return std::nullopt;
  }
  w.waiter = waiter.get<std::string>();
  const json ids = body.value("page_ids", json::array());
  if (!ids.is_array() || ids.size() > monitor::kMaxPages) {
    error = "page_ids must be a list of at most 64 page ids";
    return std::nullopt;
  }
  for (const json& id : ids) {
    if (!id.is_string() || !monitor::valid_page_id(id.get<std::string>())) {
      error = "page_ids must be a list of page ids";
      return std::nullopt;
    }
    w.page_ids.push_back(id.get<std::string>());
  }
  const json seen = body.value("seen", json::array());
  if (!seen.is_array() || seen.size() > monitor::kMaxInsertions) {
    error = "seen must be a list of at most 256 nonces";
    return std::nullopt;
  }
  for (const json& n : seen) {
    if (!n.is_string() || !monitor::valid_nonce(n.get<std::string>())) {
      error = "seen must be a list of nonces";
      return std::nullopt;
    }
    w.seen.insert(n.get<std::string>());
  }
  return w;
}

}  // namespace

void add_monitor_routes(RouteTable& routes, MonitorService& s) {
  routes.post("/page/pin", [&s](const Request& req, Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    const std::string action = body->value("action", json("")).is_string() ? body->value("action", "") : "";
    const json id = body->value("page_id", json(nullptr));
    if (action != "pin_current" && action != "unpin") return reply_error(res, 400, "action must be pin_current or unpin");
    if (action == "pin_current" && !id.is_string()) return reply_error(res, 400, "page_id must be a string");
    const auto result = s.with(req.mode, [&](PageModel& m, InsertionRegistry&, std::int64_t now) {
      return action == "unpin" ? m.unpin() : m.pin(id.get<std::string>(), now);
    });
    const json gauge = s.context_gauge(req.mode);
    if (result == PageModel::PinResult::no_eligible_page)
      return reply(res, 409, json{{"detail", "no_eligible_page"}, {"context_gauge", gauge}});
    reply(res, 200,
          json{{"ok", true}, {"pinned", result == PageModel::PinResult::pinned}, {"context_gauge", gauge}});
  });

  routes.post("/ghost/ask-handoff", [&s](const Request& req, Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    const auto a = s.with(req.mode, [&](PageModel& m, InsertionRegistry& r, std::int64_t now) {
      const json id = body->value("page_id", json(nullptr));
      const bool known = id.is_string() && m.page_fresh(id.get<std::string>(), now);
      return r.add(*body, known, now);
    });
    if (refused(res, a)) return;
    reply(res, 200, json{{"ok", true}, {"state", "registered"}});
  });

  routes.get("/ghost/ask-handoff/([^/]+)", [&s](const Request& req, Response& res) {
    const std::string nonce = req.captures.at(0);
    if (!monitor::valid_nonce(nonce)) return reply_error(res, 400, "nonce must be 16 to 64 lower-case hex digits");
    const auto st = s.with(req.mode, [&](PageModel&, InsertionRegistry& r, std::int64_t now) { return r.state(nonce, now); });
    if (!st) return reply_error(res, 404, "unknown or expired nonce");
    reply(res, 200, *st);
  });

  routes.get("/monitor/pairing", [&s](const Request&, Response& res) { reply(res, 200, s.pairing_status()); });
  routes.post("/monitor/pairing", [&s](const Request&, Response& res) {
    const std::string secret = s.new_pairing_secret();
    if (secret.empty()) return reply_error(res, 503, "The system has no randomness for a pairing code.");
    json out = s.pairing_status();
    out["secret"] = secret;
    reply(res, 200, out);
  });

  routes.get("/extension/hello", paired(s, [&s](const Request& req, Response& res) {
               reply(res, 200, json{{"ok", true}, {"mode", std::string(to_string(req.mode))}, {"recording", s.recording(req.mode)}});
             }));

  routes.post("/extension/pages", paired(s, [&s](const Request& req, Response& res) {
                auto body = json_body(req, res);
                if (!body) return;
                auto parsed = monitor::parse_page_report(*body);
                if (!parsed.report) return reply_error(res, 400, parsed.error);
                if (!s.recording(req.mode)) return reply(res, 200, json{{"ok", true}, {"recording", false}});
                json pending = s.with(req.mode, [&](PageModel& m, InsertionRegistry& r, std::int64_t now) {
                  m.report(*parsed.report, now);
                  json out = json::array();
                  for (const auto& e : r.pending_for(parsed.report->page_id, now)) out.push_back(insertion_json(e));
                  return out;
                });
                reply(res, 200, json{{"ok", true}, {"recording", true}, {"insertions", pending}});
              }));

  routes.post("/extension/heartbeat", paired(s, [&s](const Request& req, Response& res) {
                auto body = json_body(req, res);
                if (!body) return;
                const json id = body->value("page_id", json(nullptr));
                if (!id.is_string() || !monitor::valid_page_id(id.get<std::string>()))
                  return reply_error(res, 400, "page_id must be a page id");
                for (const char* k : {"focused", "visible"})
                  if (body->contains(k) && !(*body)[k].is_boolean()) return reply_error(res, 400, std::string(k) + " must be a boolean");
                if (!s.recording(req.mode)) return reply(res, 200, json{{"ok", true}, {"recording", false}});
                const std::string page_id = id.get<std::string>();
                json out = s.with(req.mode, [&](PageModel& m, InsertionRegistry& r, std::int64_t now) {
                  if (!m.heartbeat(page_id, body->value("focused", false), body->value("visible", false), now))
                    return json(nullptr);
                  json list = json::array();
                  for (const auto& e : r.pending_for(page_id, now)) list.push_back(insertion_json(e));
                  return list;
                });
                // An unknown page (the backend restarted) is asked for a full report.
                if (out.is_null()) return reply_error(res, 404, "unknown page; send a full report");
                reply(res, 200, json{{"ok", true}, {"recording", true}, {"insertions", out}});
              }));

  routes.post("/extension/pages/forget", paired(s, [&s](const Request& req, Response& res) {
                auto body = json_body(req, res);
                if (!body) return;
                const json id = body->value("page_id", json(nullptr));
                if (!id.is_string()) return reply_error(res, 400, "page_id must be a string");
                const bool gone = s.with(req.mode, [&](PageModel& m, InsertionRegistry&, std::int64_t) {
                  return m.forget(id.get<std::string>());
                });
                reply(res, 200, json{{"ok", true}, {"forgotten", gone}});
              }));

  // Held open until a request for one of the extension's pages is registered (slow: it waits).
  routes.slow_post("/extension/insertions/wait", paired(s, [&s](const Request& req, Response& res) {
                     auto body = json_body(req, res);
                     if (!body) return;
                     std::string error;
                     auto wait = parse_wait(*body, error);
                     if (!wait) return reply_error(res, 400, error);
                     if (!s.recording(req.mode))
                       return reply(res, 200, json{{"ok", true}, {"recording", false}, {"waited", false}, {"insertions", json::array()}});
                     const auto answer = s.wait_for_requests(req.mode, *wait);
                     json list = json::array();
                     for (const auto& e : answer.insertions) list.push_back(insertion_json(e));
                     reply(res, 200, json{{"ok", true}, {"recording", true}, {"waited", answer.waited}, {"insertions", list}});
                   }));

  routes.post("/extension/insertions/([^/]+)/check", paired(s, [&s](const Request& req, Response& res) {
                auto body = json_body(req, res);
                if (!body) return;
                const auto a = s.with(req.mode, [&](PageModel&, InsertionRegistry& r, std::int64_t now) {
                  return r.check(req.captures.at(0), *body, now);
                });
                if (refused(res, a)) return;
                reply(res, 200, json{{"ok", true}, {"target", "paste"}});
              }));

  routes.post("/extension/insertions/([^/]+)/claim", paired(s, [&s](const Request& req, Response& res) {
                auto body = json_body(req, res);
                if (!body) return;
                monitor::Insertion claimed;
                const auto a = s.with(req.mode, [&](PageModel&, InsertionRegistry& r, std::int64_t now) {
                  return r.claim(req.captures.at(0), *body, now, &claimed);
                });
                if (refused(res, a)) return;
                if (claimed.state == "failed")
                  return reply(res, 200, json{{"ok", true}, {"state", "failed"}, {"detail", claimed.detail}});
                reply(res, 200, json{{"ok", true}, {"insertion", insertion_json(claimed)}});
              }));

  routes.post("/extension/insertions/([^/]+)/result", paired(s, [&s](const Request& req, Response& res) {
                auto body = json_body(req, res);
                if (!body) return;
                const auto a = s.with(req.mode, [&](PageModel&, InsertionRegistry& r, std::int64_t now) {
                  return r.result(req.captures.at(0), *body, now);
                });
                if (refused(res, a)) return;
                reply(res, 200, json{{"ok", true}});
              }));
}

}  // namespace tarn::backend
