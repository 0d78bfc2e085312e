#include "alerts/budget_facts.hpp"

#include <algorithm>
#include <cmath>

#include "alerts/channels.hpp"
#include "base/text.hpp"

namespace tarn::backend::alerts {

using nlohmann::json;

namespace {

bool flag(const json& o, const char* k) { return o.is_object() && o.contains(k) && o[k].is_boolean() && o[k].get<bool>(); }

double number(const json& o, const char* k) {
  if (!o.is_object() || !o.contains(k) || !o[k].is_number()) return 0;
  const double v = o[k].get<double>();
  return std::isfinite(v) && v > 0 ? v : 0;
}

const json& member(const json& o, const char* k) {
  static const json none;
  return o.is_object() && o.contains(k) ? o[k] : none;
}

// The proxy's rolling 30-day entry of exactly this provider or model (never a project's share,
// never another window). The proxy names entries by scope ("Provider openai monthly"); its
// fields carry the provider in lower case and the model by its policy key.
const json* scope_entry(const json& all, const std::string& kind, const std::string& name) {
  if (!all.is_object()) return nullptr;
  const auto thirty_days = [](const json& e) {
    return e.is_object() && e.value("window", "") == "rolling_30_days" && member(e, "project").is_null();
  };
  if (auto it = all.find(kind + " " + name + " monthly"); it != all.end() && thirty_days(*it)) return &*it;
  const bool provider = kind == "Provider";
  for (const auto& [_, e] : all.items()) {
    if (!thirty_days(e)) continue;
    const json& p = member(e, "provider");
    const json& m = member(e, "model");
    if (provider ? (p.is_string() && p.get<std::string>() == text::ascii_lower(name) && m.is_null())
                 : (m.is_string() && m.get<std::string>() == text::ascii_lower(name) && p.is_null()))
      return &e;
  }
  return nullptr;
}

void add_scoped(BudgetFacts& f, const json& policy, const char* group, const std::string& kind, const json& scope_spend) {
  const json& nodes = member(policy, group);
  if (!nodes.is_object()) return;
  for (const auto& [name, node] : nodes.items()) {
    const json& monthly = member(member(node, "budget"), "monthly");
    if (!flag(monthly, "enabled") || !(number(monthly, "limit") > 0)) continue;
    ScopedBudget s;
    s.kind = kind;
    s.name = name;
    s.limit = number(monthly, "limit");
    s.warning = number(monthly, "warning");
    if (const json* e = scope_entry(scope_spend, kind, name); e && member(*e, "spend_usd").is_number()) {
      const std::int64_t known = member(*e, "known_rows").is_number_integer() ? (*e)["known_rows"].get<std::int64_t>() : -1;
      const std::int64_t unknown = member(*e, "unknown_rows").is_number_integer() ? (*e)["unknown_rows"].get<std::int64_t>() : 0;
      if (!(unknown > 0 && known == 0)) {
        s.spend = std::max(0.0, (*e)["spend_usd"].get<double>());
        s.spend_partial = unknown > 0 || flag(*e, "partial");
      }
    }
    f.scoped.push_back(std::move(s));
  }
}

}  // namespace

BudgetFacts budget_facts(const json& settings, const CycleSpend& cycle, const json& scope_spend) {
  BudgetFacts f;
  const AlertSettings alerts = normalise_alert_settings(member(settings, "warning_notifications"));
  f.alerts_on = alerts.master_enabled;
  f.privacy = alerts.content.privacy_mode;
  f.content_amount = alerts.content.include_amount;
  f.content_scope = alerts.content.include_scope;
  f.content_link = alerts.content.include_link;
  f.enforcement = flag(settings, "budget_enforcement_enabled");
  f.kill_switch = flag(settings, "kill_switch_active");
  f.limit = number(settings, "budget_limit");
  f.warning = number(settings, "warning_limit");
  // Rows without a cost and none with one: nothing is known, not even a floor.
  if (!(cycle.unknown_rows > 0 && cycle.known_rows == 0)) {
    f.spend = std::max(0.0, cycle.known_cost);
    f.spend_partial = cycle.partial;
  }
  f.assistant_enforcement_requested = flag(settings, "assistant_monitored_limit_enforcement");
  f.assistant_counted = flag(settings, "assistant_counts_in_monitored_stats");
  const json& policy = member(settings, "enforced_limits_v1");
  add_scoped(f, policy, "providers", "Provider", scope_spend);
  add_scoped(f, policy, "models", "Model", scope_spend);
  return f;
}

}  // namespace tarn::backend::alerts
