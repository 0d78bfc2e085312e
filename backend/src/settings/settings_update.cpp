#include "settings/settings_update.hpp"

#include <algorithm>
#include <set>

#include "settings/flight_rules.hpp"
#include "settings/settings_fields.hpp"
#include "settings/settings_revisions.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

const std::set<std::string> kNumberKeys = {"budget_limit", "warning_limit"};
const std::set<std::string> kBoolKeys = {"budget_enforcement_enabled", "kill_switch_active", "background_monitoring"};
const std::set<std::string> kObjectKeys = {"enforced_limits_v1",  "background_recording", "warning_notifications",
                                           "provider_killswitches", "model_killswitches", "project_killswitches",
                                           "projects"};
const std::set<std::string> kStringKeys = {"ghost_handoff_prompt_template"};
const std::set<std::string> kLegacyKeys = {"budget_limit", "warning_limit", "budget_enforcement_enabled"};

SettingsUpdatePlan refuse(int status, std::string detail) {
  SettingsUpdatePlan p;
  p.status = status;
  p.detail = std::move(detail);
  return p;
}

SettingsUpdatePlan shape_refusal(const char* path, const char* message) {
  SettingsUpdatePlan p = refuse(422, message);
  p.violations.push_back(Violation{"invalid_shape", message, path, "", std::nullopt});
  return p;
}

const json* global_monthly(const json& doc) {
  if (!doc.is_object() || !doc.contains("global") || !doc["global"].is_object()) return nullptr;
  const json& g = doc["global"];
  if (!g.contains("budget") || !g["budget"].is_object() || !g["budget"].contains("monthly")) return nullptr;
  const json& m = g["budget"]["monthly"];
  return m.is_object() ? &m : nullptr;
}

std::string violation_key(const Violation& v) { return v.code + '\x1f' + v.path + '\x1f' + v.message; }

std::set<std::string> violation_keys(const std::vector<Violation>& vs) {
  std::set<std::string> out;
  for (const auto& v : vs) out.insert(violation_key(v));
  return out;
}

double number_or_zero(const json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_number() ? o[key].get<double>() : 0.0;
}

}  // namespace

json default_settings() {
  return json{{"budget_limit", 0},
              {"warning_limit", 0},
              {"budget_enforcement_enabled", false},
              {"kill_switch_active", false},
              {"ghost_handoff_prompt_template", ""},
              {"background_recording", {{"enabled", true}, {"frontier_enabled", true}, {"api_enabled", true}}},
              {"background_monitoring", false},
              {"warning_notifications", {{"in_app", true}, {"channels", json::object()}}},
              {"enforced_limits_v1", json::object()},
              {"provider_killswitches", json::object()},
              {"model_killswitches", json::object()},
              {"project_killswitches", json::object()},
              {"projects", json::object()},
              {"limits_revision", 0},
              {"settings_revisions", json::object()}};
}

json settings_view(const json& stored) {
  json out = default_settings();
  if (!stored.is_object()) return out;
  for (const auto& [k, v] : stored.items()) {
    if (k == "background_recording" && v.is_object()) {
      for (const auto& [m, b] : v.items()) out[k][m] = b;
    } else {
      out[k] = v;
    }
  }
  return out;
}

SettingsUpdatePlan plan_settings_update(const json& stored_in, const json& body, const ModelProviderTable& models) {
  if (!body.is_object()) return refuse(400, "The settings update must be a JSON object.");
  const json stored = settings_view(stored_in);
  SettingsUpdatePlan plan;
  bool limits_keys = false;
  std::optional<std::int64_t> expected;
  json expected_revisions = json::object();
  for (const auto& [k, v] : body.items()) {
    if (k == "expected_revisions") {
      if (!v.is_object() || v.size() > 64) return refuse(400, "expected_revisions must be an object of settings keys");
      for (const auto& [rk, rv] : v.items())
        if (!rv.is_number_integer() || rv.get<std::int64_t>() < 0)
          return refuse(400, "expected_revisions." + rk.substr(0, 64) + " must be a non-negative integer");
      expected_revisions = v;
      continue;
    }
    if (k == "settings_revisions") return refuse(400, "settings_revisions is kept by the backend; send expected_revisions");
    if (k == "expected_limits_revision") {
      if (!v.is_number_integer() || v.get<std::int64_t>() < 0) {
        return refuse(400, "expected_limits_revision must be a non-negative integer");
      }
      expected = v.get<std::int64_t>();
    } else if (k == "pin") {
      if (!v.is_string()) return refuse(400, "pin must be a string of 4 digits");
      plan.pin = v.get<std::string>();
    } else if (k == "limits_revision") {
      return refuse(400, "limits_revision is kept by the backend; send expected_limits_revision");
    } else if (kNumberKeys.count(k) && !v.is_number()) {
      return refuse(400, k + " must be a number");
    } else if (kBoolKeys.count(k) && !v.is_boolean()) {
      return refuse(400, k + " must be true or false");
    } else if (kObjectKeys.count(k) && !v.is_object()) {
      return refuse(400, k + " must be an object");
    } else if (kStringKeys.count(k) && !v.is_string()) {
      return refuse(400, k + " must be a string");
    }
    if (k == "background_recording") {
      for (const auto& [m, b] : v.items()) {
        if (!b.is_boolean()) return refuse(400, "background_recording." + m + " must be true or false");
      }
    }
    if (auto e = settings_field_error(k, v)) return refuse(400, *e);
    if (k == "enforced_limits_v1" || kLegacyKeys.count(k)) limits_keys = true;
  }
  if (auto e = unknown_settings_keys_error(stored_in, body)) return refuse(400, *e);
  // A change planned from a key's earlier state would undo what another window saved since.
  const json& revisions = stored["settings_revisions"];
  if (auto stale = stale_revision(revisions, expected_revisions)) return refuse(409, *stale);
  const std::int64_t revision = stored["limits_revision"].is_number_integer() ? stored["limits_revision"].get<std::int64_t>() : 0;
  if (limits_keys) {
    if (!expected) {
      auto p = refuse(409, "A limits change must name expected_limits_revision; read /settings first.");
      return p;
    }
    if (*expected != revision) {
      return refuse(409, "The limits were changed in another window first (revision " + std::to_string(revision) +
                             "). Review the current limits.");
    }
  }

  json next = stored;
  for (const auto& [k, v] : body.items()) {
    if (k == "expected_limits_revision" || k == "pin" || k == "expected_revisions") continue;
    if (k == "background_recording") {
      for (const auto& [m, b] : v.items()) next[k][m] = b;
    } else {
      next[k] = v;
    }
    plan.changed_keys.push_back(k);
  }

  if (limits_keys) {
    const bool new_policy = body.contains("enforced_limits_v1");
    json policy = new_policy ? body["enforced_limits_v1"] : stored["enforced_limits_v1"];
    if (!policy.is_object()) policy = json::object();
    const bool legacy_given = body.contains("budget_limit") || body.contains("warning_limit") ||
                              body.contains("budget_enforcement_enabled");
    const json* monthly = global_monthly(policy);
    if (legacy_given && new_policy && monthly) {
      const bool agree =
          (!body.contains("budget_limit") || number_or_zero(*monthly, "limit") == body["budget_limit"].get<double>()) &&
          (!body.contains("warning_limit") || number_or_zero(*monthly, "warning") == body["warning_limit"].get<double>()) &&
          (!body.contains("budget_enforcement_enabled") ||
           (monthly->contains("enabled") && (*monthly)["enabled"] == body["budget_enforcement_enabled"]));
      if (!agree) {
        SettingsUpdatePlan p = refuse(422, "Legacy global fields must match the canonical monthly policy.");
        p.violations.push_back(Violation{"legacy_mismatch", p.detail, "/global/budget/monthly", "Global", std::nullopt});
        return p;
      }
    } else if (legacy_given) {
      // The legacy fields alone edit the global monthly bucket, starting from the stored one.
      json bucket = monthly ? *monthly
                            : json{{"enabled", stored["budget_enforcement_enabled"]},
                                   {"limit", stored["budget_limit"]},
                                   {"warning", stored["warning_limit"]}};
      if (body.contains("budget_limit")) bucket["limit"] = body["budget_limit"];
      if (body.contains("warning_limit")) bucket["warning"] = body["warning_limit"];
      if (body.contains("budget_enforcement_enabled")) bucket["enabled"] = body["budget_enforcement_enabled"];
      if (policy.contains("global") && !policy["global"].is_object()) return shape_refusal("/global", "global must be an object.");
      json& global = policy["global"];
      if (global.contains("budget") && !global["budget"].is_object()) return shape_refusal("/global/budget", "Budget must be an object.");
      global["budget"]["monthly"] = bucket;
    }
    if (policy.contains("flight_rules")) {
      auto rules = normalise_flight_rules(policy["flight_rules"]);
      if (!rules) return refuse(400, rules.error());
      policy["flight_rules"] = *rules;
    }
    // Only what this edit brings in is reported: a conflict the stored policy already had (for
    // example after the catalogue dropped a model) does not block an unrelated change.
    const std::set<std::string> before = violation_keys(validate_policy(stored["enforced_limits_v1"], models));
    for (auto& v : validate_policy(policy, models)) {
      if (!before.count(violation_key(v))) plan.violations.push_back(std::move(v));
    }
    if (!plan.violations.empty()) {
      plan.status = 422;
      plan.detail = plan.violations.front().message;
      return plan;
    }
    next["enforced_limits_v1"] = policy;
    const json* m = global_monthly(policy);
    next["budget_limit"] = m ? json(number_or_zero(*m, "limit")) : json(0);
    next["warning_limit"] = m ? json(number_or_zero(*m, "warning")) : json(0);
    next["budget_enforcement_enabled"] = m && m->contains("enabled") && (*m)["enabled"] == true;
    next["limits_revision"] = revision + 1;
    plan.limits_changed = true;
  }
  if (body.contains("kill_switch_active") && body["kill_switch_active"] != stored["kill_switch_active"]) {
    plan.kill_switch_change = true;
  }
  // Each key and member that changed gets its next revision, so a window can name the one it
  // planned from.
  next["settings_revisions"] = next_revisions(revisions, stored, next);
  plan.next = std::move(next);
  return plan;
}

}  // namespace tarn::backend
