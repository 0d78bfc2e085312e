#include <unistd.h>

#include "system/system.hpp"
#include "http/route_json.hpp"
#include "core_routes/routes.hpp"
#include "settings/policy_projection.hpp"
#include "storage/schema.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

void pin_reply(Response& res, const PinOutcome& o, PinService& pins, std::int64_t now) {
  json body{{"ok", o.status == 200}, {"pin_set", pins.pin_set()}, {"locked_seconds", pins.locked_seconds(now)}};
  if (o.status != 200) body["detail"] = o.detail;
  reply(res, o.status, body);
}

std::optional<std::string> string_member(const json& body, const char* key, Response& res, bool required) {
  if (!body.contains(key) || body[key].is_null()) {
    if (required) reply_error(res, 400, std::string(key) + " is required");
    return std::nullopt;
  }
  if (!body[key].is_string()) {
    reply_error(res, 400, std::string(key) + " must be a string of 4 digits");
    return std::nullopt;
  }
  return body[key].get<std::string>();
}

}  // namespace

void add_core_routes(RouteTable& routes, RouteContext& ctx) {
  routes.get("/health", [&ctx](const Request&, Response& res) {
    json instance{{"owner_pid", ctx.owner_pid ? json(*ctx.owner_pid) : json(nullptr)},
                  {"pid", static_cast<std::int64_t>(::getpid())},
                  {"desktop_mode", ctx.desktop_mode},
                  {"started_at", ctx.started_ms},
                  {"schema_version", kSchemaVersion}};
    // A plain body with Content-Length (never chunked: the shell's reader decodes no chunks);
    // the shell asks for "Connection: close" and the server closes after the answer.
    json body{{"status", ctx.stopping.load() ? "stopping" : "ok"}, {"instance", instance}};
    // Only while rows are refused, so the usual answer stays byte for byte the same.
    if (auto trouble = ctx.usage.trouble()) body["storage"] = json{{"status", "failing"}, {"detail", *trouble}};
    reply(res, 200, body);
  });

  routes.get("/settings", [&ctx](const Request& req, Response& res) {
    reply(res, 200, ctx.settings.get(mode_of(req)));
  });

  routes.post("/settings", [&ctx](const Request& req, Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    const HttpOutcome o = ctx.settings.update(mode_of(req), *body, ctx.system.now_ms());
    reply(res, o.status, o.body);
  });

  routes.post("/limits/validate-provider-state", [](const Request& req, Response& res) {
    if (!req.has_header(kModeHeader)) {
      reply_error(res, 400, "X-Tarn-Mode is required.");
      return;
    }
    auto body = json_body(req, res);
    if (!body) return;
    const auto reasons = check_policy_projection(*body);
    if (!reasons.empty()) {
      reply(res, 422, json{{"approved", false}, {"detail", reasons.front()}, {"reasons", reasons}});
      return;
    }
    reply(res, 200, json{{"approved", true}});
  });

  routes.get("/security/pin/status", [&ctx](const Request&, Response& res) {
    const auto now = ctx.system.now_ms();
    reply(res, 200, json{{"pin_set", ctx.pins.pin_set()}, {"locked_seconds", ctx.pins.locked_seconds(now)}});
  });

  routes.post("/security/pin", [&ctx](const Request& req, Response& res) {
    if (mode_of(req) != Mode::live) {
      reply_error(res, 400, "The Master PIN is device-wide; set it in live mode.");
      return;
    }
    auto body = json_body(req, res);
    if (!body) return;
    auto pin = string_member(*body, "pin", res, true);
    if (!pin) return;
    std::optional<std::string> current;
    if (body->contains("current_pin") && !(*body)["current_pin"].is_null()) {
      current = string_member(*body, "current_pin", res, false);
      if (!current) return;
    }
    const auto now = ctx.system.now_ms();
    const PinOutcome o = ctx.pins.set(*pin, current ? &*current : nullptr, now);
    if (o.status == 200) {
      ctx.feed.post(Mode::live, json{{"level", "info"}, {"kind", "pin_set"}, {"message", "Master PIN set."}});
    }
    pin_reply(res, o, ctx.pins, now);
  });

  routes.post("/security/pin/verify", [&ctx](const Request& req, Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    auto pin = string_member(*body, "pin", res, true);
    if (!pin) return;
    const auto now = ctx.system.now_ms();
    pin_reply(res, ctx.pins.verify(*pin, now), ctx.pins, now);
  });
}

}  // namespace tarn::backend
