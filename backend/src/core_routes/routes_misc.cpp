#include <cmath>
#include <regex>

#include "system/system.hpp"
#include "http/route_json.hpp"
#include "core_routes/routes.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

bool valid_date_or_empty(const std::string& s) {
  static const std::regex kDate(R"(\d{4}-\d{2}-\d{2})");
  return s.empty() || std::regex_match(s, kDate);
}

std::string sandbox_key() { return "demo/sandbox/state"; }

bool require_sandbox(const Request& req, Response& res) {
  if (mode_of(req) == Mode::sandbox) return true;
  reply_error(res, 400, "The sandbox endpoints need X-Tarn-Mode: sandbox.");
  return false;
}

json grant_json(const CreditGrant& g) {
  return json{{"id", g.id},           {"provider", g.provider},     {"kind", g.kind},
              {"amount_usd", g.amount_usd}, {"label", g.label},     {"applies_to", g.applies_to},
              {"granted_on", g.granted_on.empty() ? json(nullptr) : json(g.granted_on)},
              {"expires_on", g.expires_on.empty() ? json(nullptr) : json(g.expires_on)},
              {"created_at", g.created_ms}};
}

// Reads an optional string member; false (after a 400 answer) when present with another type.
bool optional_string(const json& body, const char* key, std::string& out, Response& res) {
  if (!body.contains(key) || body[key].is_null()) return true;
  if (!body[key].is_string()) {
    reply_error(res, 400, std::string(key) + " must be a string");
    return false;
  }
  out = body[key].get<std::string>();
  if (out.size() > 200) {
    reply_error(res, 400, std::string(key) + " is longer than 200 characters");
    return false;
  }
  return true;
}

bool amount_member(const json& body, const char* key, double& out, Response& res) {
  if (!body.contains(key) || !body[key].is_number()) {
    reply_error(res, 400, std::string(key) + " must be a number");
    return false;
  }
  out = body[key].get<double>();
  if (!std::isfinite(out) || out < 0 || out > 1e12) {
    reply_error(res, 400, std::string(key) + " must be a finite non-negative amount");
    return false;
  }
  return true;
}

}  // namespace

void add_misc_routes(RouteTable& routes, RouteContext& ctx) {
  routes.get("/background/status", [&ctx](const Request& req, Response& res) {
    const Mode mode = mode_of(req);
    const json s = ctx.settings.get(mode);
    const json& rec = s["background_recording"];
    const bool enabled = rec.value("enabled", true);
    // The extension-fed members ("frontier", "context_gauge") stay absent until the browser
    // extension reports: unknown is not shown as disconnected or empty.
    json body{{"mode", to_string(mode)},
              {"background_recording", rec},
              {"recording", {{"api", enabled && rec.value("api_enabled", true)},
                             {"frontier", enabled && rec.value("frontier_enabled", true)}}},
              {"background_monitoring", s["background_monitoring"]},
              {"api_rows_committed", ctx.usage.committed()},
              {"api_rows_dropped", ctx.usage.dropped()}};
    if (ctx.background_status_extra) ctx.background_status_extra(mode, body);
    reply(res, 200, body);
  });

  routes.get("/demo/sandbox/state", [&ctx](const Request& req, Response& res) {
    if (!require_sandbox(req, res)) return;
    json state{{"preset", "default"}, {"overrides", json::object()}};
    if (auto text = ctx.docs.get(sandbox_key())) {
      auto j = json::parse(*text, nullptr, false);
      if (j.is_object()) state = j;
    }
    reply(res, 200, json{{"mode", "sandbox"}, {"state", state}});
  });
  routes.post("/demo/sandbox/state", [&ctx](const Request& req, Response& res) {
    if (!require_sandbox(req, res)) return;
    auto body = json_body(req, res);
    if (!body) return;
    ctx.docs.put(sandbox_key(), body->dump(), ctx.system.now_ms());
    reply(res, 200, json{{"mode", "sandbox"}, {"state", *body}});
  });
  routes.post("/demo/sandbox/reset", [&ctx](const Request& req, Response& res) {
    if (!require_sandbox(req, res)) return;
    auto body = json_body(req, res);
    if (!body) return;
    std::string preset = "default";
    if (!optional_string(*body, "preset", preset, res)) return;
    if (!valid_identifier(preset)) {
      reply_error(res, 400, "preset must be a lower-case preset name");
      return;
    }
    const json state{{"preset", preset}, {"overrides", json::object()}};
    ctx.docs.put(sandbox_key(), state.dump(), ctx.system.now_ms());
    ctx.feed.post(Mode::sandbox, json{{"level", "info"}, {"kind", "sandbox_reset"}, {"message", "Sandbox reset to " + preset + "."}});
    reply(res, 200, json{{"mode", "sandbox"}, {"state", state}});
  });

  routes.get(R"(/credits/([^/]+))", [&ctx](const Request& req, Response& res) {
    const std::string provider = req.matches[1];
    if (!valid_identifier(provider)) {
      reply_error(res, 404, "Unknown provider key.");
      return;
    }
    const Mode mode = mode_of(req);
    json plan{{"provider", provider}, {"configured", false}};
    if (auto text = ctx.docs.get("credits/" + std::string(to_string(mode)) + "/" + provider)) {
      auto j = json::parse(*text, nullptr, false);
      if (j.is_object()) plan = j;
    }
    reply(res, 200, plan);
  });
  routes.post(R"(/credits/([^/]+))", [&ctx](const Request& req, Response& res) {
    const std::string provider = req.matches[1];
    if (!valid_identifier(provider)) {
      reply_error(res, 404, "Unknown provider key.");
      return;
    }
    auto body = json_body(req, res);
    if (!body) return;
    double credit = 0;
    std::string label, plan_type = "pay-as-you-go", reset;
    if (!amount_member(*body, "credit_usd", credit, res) || !optional_string(*body, "credit_label", label, res) ||
        !optional_string(*body, "plan_type", plan_type, res) || !optional_string(*body, "reset_date", reset, res)) {
      return;
    }
    if (!valid_date_or_empty(reset)) {
      reply_error(res, 400, "reset_date must be YYYY-MM-DD");
      return;
    }
    const Mode mode = mode_of(req);
    const json plan{{"provider", provider},
                    {"configured", true},
                    {"credit_usd", credit},
                    {"credit_label", label},
                    {"plan_type", plan_type.empty() ? "pay-as-you-go" : plan_type},
                    {"reset_date", reset.empty() ? json(nullptr) : json(reset)},
                    {"source", mode == Mode::live ? "user_configured" : "demo_configured"},
                    {"updated_at", ctx.system.now_ms()}};
    ctx.docs.put("credits/" + std::string(to_string(mode)) + "/" + provider, plan.dump(), ctx.system.now_ms());
    reply(res, 200, plan);
  });

  routes.get("/credit-grants", [&ctx](const Request& req, Response& res) {
    const std::string provider = req.get_param_value("provider");
    if (!provider.empty() && !valid_identifier(provider)) {
      reply_error(res, 400, "provider must be a provider key");
      return;
    }
    json grants = json::array();
    for (const auto& g : ctx.docs.grants(std::string(to_string(mode_of(req))), provider)) grants.push_back(grant_json(g));
    reply(res, 200, json{{"grants", grants}});
  });
  routes.post("/credit-grants", [&ctx](const Request& req, Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    CreditGrant g;
    g.kind = "promotional_credit";
    g.applies_to = "api";
    if (!optional_string(*body, "provider", g.provider, res) || !optional_string(*body, "kind", g.kind, res) ||
        !amount_member(*body, "amount_usd", g.amount_usd, res) || !optional_string(*body, "label", g.label, res) ||
        !optional_string(*body, "applies_to", g.applies_to, res) ||
        !optional_string(*body, "granted_on", g.granted_on, res) ||
        !optional_string(*body, "expires_on", g.expires_on, res)) {
      return;
    }
    if (!valid_identifier(g.provider)) {
      reply_error(res, 400, "provider must be a provider key");
      return;
    }
    if (g.kind != "promotional_credit") {
      reply_error(res, 400, "kind must be promotional_credit");
      return;
    }
    if (!valid_date_or_empty(g.granted_on) || !valid_date_or_empty(g.expires_on)) {
      reply_error(res, 400, "granted_on and expires_on must be YYYY-MM-DD");
      return;
    }
    g.mode = std::string(to_string(mode_of(req)));
    g.created_ms = ctx.system.now_ms();
    g.id = ctx.docs.add_grant(g);
    reply(res, 200, json{{"grant", grant_json(g)}});
  });
  routes.del(R"(/credit-grants/(\d{1,18}))", [&ctx](const Request& req, Response& res) {
    const std::int64_t id = std::stoll(req.matches[1]);
    if (!ctx.docs.delete_grant(std::string(to_string(mode_of(req))), id)) {
      reply_error(res, 404, "No such credit grant.");
      return;
    }
    reply(res, 200, json{{"deleted", true}, {"id", id}});
  });
}

}  // namespace tarn::backend
