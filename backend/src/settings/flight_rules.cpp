#include "settings/flight_rules.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

json ms_or_null(const std::optional<std::int64_t>& ms) { return ms ? json(*ms) : json(nullptr); }

}  // namespace

Result<json> normalise_flight_rules(const json& v) {
  if (!v.is_object()) return fail("enforced_limits_v1.flight_rules must be an object");
  json out = json::object();
  bool observe_override = false;
  if (v.contains("observe_override")) {
    if (!v["observe_override"].is_boolean()) return fail("enforced_limits_v1.flight_rules.observe_override must be true or false");
    observe_override = v["observe_override"].get<bool>();
  }
  std::string mode;
  if (v.contains("action_mode") && !v["action_mode"].is_null()) {
    if (!v["action_mode"].is_string()) return fail("enforced_limits_v1.flight_rules.action_mode must be a string");
    mode = v["action_mode"].get<std::string>();
    if (mode != "observe" && mode != "block" && mode != "reroute_same_provider_model") {
      return fail("enforced_limits_v1.flight_rules.action_mode must be observe, block or reroute_same_provider_model");
    }
  } else {
    mode = observe_override ? "observe" : "block";
  }
  out["action_mode"] = mode;
  out["observe_override"] = mode == "observe";
  std::string fallback;
  if (v.contains("fallback_model") && !v["fallback_model"].is_null()) {
    if (!v["fallback_model"].is_string()) return fail("enforced_limits_v1.flight_rules.fallback_model must be a string");
    fallback = trimmed(v["fallback_model"].get<std::string>());
  }
  out["fallback_model"] = fallback;
  json per = json::object();
  if (v.contains("provider_fallback_models") && !v["provider_fallback_models"].is_null()) {
    const json& m = v["provider_fallback_models"];
    if (!m.is_object()) return fail("enforced_limits_v1.flight_rules.provider_fallback_models must be an object");
    for (const auto& [k, model] : m.items()) {
      if (!model.is_string() && !model.is_null()) {
        return fail("enforced_limits_v1.flight_rules.provider_fallback_models." + k + " must be a string");
      }
      const std::string key = text::ascii_lower(trimmed(k));
      const std::string value = model.is_string() ? trimmed(model.get<std::string>()) : "";
      if (!key.empty() && !value.empty()) per[key] = value;
    }
  }
  out["provider_fallback_models"] = per;
  for (const auto& [k, val] : v.items()) {
    if (!out.contains(k)) out[k] = val;  // members of later versions are kept as they are
  }
  return out;
}

FlightRules read_flight_rules(const json& doc) {
  FlightRules r;
  if (!doc.is_object() || !doc.contains("flight_rules")) return r;
  auto n = normalise_flight_rules(doc["flight_rules"]);
  if (!n) return r;
  const json& v = *n;
  r.action_mode = v["action_mode"].get<std::string>();
  r.fallback_model = v["fallback_model"].get<std::string>();
  for (const auto& [k, m] : v["provider_fallback_models"].items()) r.provider_fallback_models[k] = m.get<std::string>();
  return r;
}

json flight_rules_stats(const FlightRules& rules, const FlightCounters& c) {
  const bool reroute = rules.action_mode == "reroute_same_provider_model";
  json providers = json::array();
  for (const auto& [k, m] : rules.provider_fallback_models) providers.push_back(k);
  const bool armed = reroute && (!rules.provider_fallback_models.empty() || !rules.fallback_model.empty());
  const char* label = rules.action_mode == "observe" ? "OBSERVE" : reroute ? "REROUTE" : "STANDARD BLOCKING";
  return json{{"action_mode", rules.action_mode},
              {"mode_label", label},
              {"reroute_armed", armed},
              {"configured_reroute_providers", providers},
              {"fallback_model", rules.fallback_model.empty() ? json(nullptr) : json(rules.fallback_model)},
              {"total_observed", c.total_observed},
              {"last_observed_at", ms_or_null(c.last_observed_at)},
              {"total_reroute_executed", c.total_reroute_executed},
              {"total_reroute_failed", c.total_reroute_failed},
              {"last_reroute_at", ms_or_null(c.last_reroute_at)},
              {"last_reroute_status", c.last_reroute_status ? json(*c.last_reroute_status) : json(nullptr)}};
}

}  // namespace tarn::backend
