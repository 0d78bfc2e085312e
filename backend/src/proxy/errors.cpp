#include "proxy/errors.hpp"

#include <nlohmann/json.hpp>

namespace tarn::proxy {

namespace {
int status_of(RefusalKind k) {
  switch (k) {
    case RefusalKind::rate_limit: return 429;
    case RefusalKind::budget: return 403;
    case RefusalKind::kill_switch: return 403;
    case RefusalKind::bad_request: return 400;
    case RefusalKind::upstream_unreachable: return 502;
    case RefusalKind::spend_unrecordable: return 503;
    case RefusalKind::upgrade_unsupported: return 426;
  }
  return 500;
}
const char* code_of(RefusalKind k) {
  switch (k) {
    case RefusalKind::rate_limit: return "tarn_rate_limit";
    case RefusalKind::budget: return "tarn_budget_limit";
    case RefusalKind::kill_switch: return "tarn_kill_switch";
    case RefusalKind::bad_request: return "tarn_bad_request";
    case RefusalKind::upstream_unreachable: return "tarn_upstream_unreachable";
    case RefusalKind::spend_unrecordable: return "tarn_spend_unrecordable";
    case RefusalKind::upgrade_unsupported: return "tarn_upgrade_unsupported";
  }
  return "tarn_error";
}
}  // namespace

Refusal make_refusal(Dialect dialect, RefusalKind kind, const std::string& message) {
  Refusal r;
  r.status = status_of(kind);
  nlohmann::json body;
  switch (dialect) {
    case Dialect::openai: {
      const char* type = kind == RefusalKind::rate_limit ? "rate_limit_error"
                         : kind == RefusalKind::bad_request || kind == RefusalKind::upgrade_unsupported ? "invalid_request_error"
                         : kind == RefusalKind::upstream_unreachable || kind == RefusalKind::spend_unrecordable ? "api_error"
                                                                      : "permission_error";
      body = {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code_of(kind)}}}};
      break;
    }
    case Dialect::anthropic: {
      const char* type = kind == RefusalKind::rate_limit ? "rate_limit_error"
                         : kind == RefusalKind::bad_request || kind == RefusalKind::upgrade_unsupported ? "invalid_request_error"
                         : kind == RefusalKind::upstream_unreachable || kind == RefusalKind::spend_unrecordable ? "api_error"
                                                                      : "permission_error";
      body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
      break;
    }
    case Dialect::google: {
      const char* st = kind == RefusalKind::rate_limit ? "RESOURCE_EXHAUSTED"
                       : kind == RefusalKind::bad_request || kind == RefusalKind::upgrade_unsupported ? "INVALID_ARGUMENT"
                       : kind == RefusalKind::upstream_unreachable || kind == RefusalKind::spend_unrecordable ? "UNAVAILABLE"
                                                                    : "PERMISSION_DENIED";
      body = {{"error", {{"code", r.status}, {"message", message}, {"status", st}}}};
      break;
    }
  }
  r.body = body.dump();
  return r;
}

}  // namespace tarn::proxy
