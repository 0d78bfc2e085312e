#include "alerts/alert_rule.hpp"

#include <cmath>
#include <cstdio>

namespace tarn::backend::alerts {

namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kLimitCooldown = 120 * kMinute;
constexpr std::int64_t kWarningCooldown = 360 * kMinute;
constexpr const char* kFloor = "\xE2\x89\xA5";  // ≥
constexpr const char* kDash = "\xE2\x80\x94";   // —
constexpr const char* kWindowNote = "(rolling 30 days, as the proxy enforces it)";

// An amount as it appears in a key: exact enough to tell two limits apart, stable across runs.
std::string amount_key(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Reached, not reached, or unknown (nullopt): a floor below the threshold may still be above it.
std::optional<bool> reached(const std::optional<double>& spend, bool partial, double threshold) {
  if (!(threshold > 0)) return false;
  if (!spend) return std::nullopt;
  if (*spend >= threshold) return true;
  if (partial) return std::nullopt;
  return false;
}

bool surely_reached(const std::optional<double>& spend, bool partial, double threshold) {
  const auto r = reached(spend, partial, threshold);
  return r && *r;
}

std::string lane_sentence(const BudgetFacts& f) {
  if (f.assistant_enforcement_requested && f.assistant_counted)
    return " Assistant cloud queries are also blocked because assistant monitored-limit enforcement is on.";
  if (f.assistant_enforcement_requested)
    return " Assistant monitored-limit enforcement is currently requested but inactive because assistant counting in "
           "monitored stats is off.";
  return " Tarn Assistant stays on a separate control-plane lane and remains outside monitored-limit blocking unless you "
         "enable assistant enforcement.";
}

// "Measured spend $8.50 vs warning threshold $8.00." unless the texts carry no amounts.
std::string measured(const BudgetFacts& f, const Alert& a, const char* what, double against) {
  if (f.privacy) return "";
  return " Measured spend " + spend_text(a.spend, a.spend_partial) + " vs " + what + " " + money_text(against) + ".";
}

// The channels' text: the short body, then what the content settings ask for.
std::string rich(const BudgetFacts& f, const char* short_body, const std::string& amounts) {
  std::string out = short_body;
  if (!f.privacy) {
    if (f.content_amount && !amounts.empty()) out += "\n" + amounts;
    if (f.content_scope) out += "\nScope: all monitored API providers.";
  }
  if (f.content_link) out += "\nOpen Tarn \xE2\x86\x92 Alerts for delivery truth and controls.";
  return out;
}

Alert global_alert(const BudgetFacts& f, bool limit, double warning) {
  Alert a;
  a.spend = f.spend;
  a.spend_partial = f.spend_partial;
  a.limit = f.limit;
  a.warning = warning;
  const std::string spend = spend_text(f.spend, f.spend_partial);
  if (limit) {
    a.kind = AlertKind::budget_limit;
    a.level = "limit";
    a.key = "budget:limit:Global:cycle:" + amount_key(f.limit);
    a.title = "Global enforced block active";
    a.message = "Current Tarn month spend reached " + spend + " of the " + money_text(f.limit) +
                " enforced limit. The kill switch is held active - all outbound API proxy traffic is blocked." +
                lane_sentence(f);
    a.notice_title = "Tarn: limit reached";
    a.notice_body = "Spend reached your enforced limit. Enforcement is active." + measured(f, a, "enforced limit", f.limit);
    a.rich_body = rich(f, "Spend reached your enforced limit. Enforcement is active.",
                       "Measured spend " + spend + " vs enforced limit " + money_text(f.limit) + ".");
    a.event_type = "global_budget_limit_reached";
    a.cooldown_ms = kLimitCooldown;
  } else {
    a.kind = AlertKind::budget_warning;
    a.level = "warning";
    a.key = "budget:warning:Global:cycle:" + amount_key(warning);
    a.title = "Warning threshold reached";
    a.message = "Current Tarn month spend is at " + spend + " of " + money_text(f.limit) + ". Warning at " +
                money_text(warning) + ".";
    a.notice_title = "Tarn: spend warning";
    a.notice_body = "API spend crossed your warning threshold this cycle." + measured(f, a, "warning threshold", warning);
    a.rich_body = rich(f, "API spend crossed your warning threshold this cycle.",
                       "Measured spend " + spend + " vs warning threshold " + money_text(warning) + ".");
    a.event_type = "global_budget_warning";
    a.dismissible = true;
    a.cooldown_ms = kWarningCooldown;
  }
  return a;
}

Alert scoped_alert(const BudgetFacts& f, const ScopedBudget& s, bool limit) {
  Alert a;
  a.scope = s.kind + " " + s.name;
  a.spend = s.spend;
  a.spend_partial = s.spend_partial;
  a.limit = s.limit;
  a.warning = s.warning;
  const std::string spend = spend_text(s.spend, s.spend_partial);
  if (limit) {
    a.kind = AlertKind::scoped_limit;
    a.level = "limit";
    a.key = "budget:limit:" + a.scope + ":monthly:" + amount_key(s.limit);
    a.title = s.kind + " limit reached " + kDash + " " + s.name;
    a.message = s.name + " spend is at " + spend + " of " + money_text(s.limit) + ". " + kWindowNote;
    a.notice_title = "Tarn: limit reached";
    a.notice_body = a.scope + " reached its enforced limit; its calls are blocked." + measured(f, a, "enforced limit", s.limit);
    a.cooldown_ms = kLimitCooldown;
  } else {
    a.kind = AlertKind::scoped_warning;
    a.level = "warning";
    a.key = "budget:warning:" + a.scope + ":monthly:" + amount_key(s.warning);
    a.title = s.kind + " warning " + kDash + " " + s.name;
    a.message = s.name + " spend is at " + spend + ". Warning at " + money_text(s.warning) + ", limit at " +
                money_text(s.limit) + ". " + kWindowNote;
    a.notice_title = "Tarn: spend warning";
    a.notice_body = a.scope + " crossed its warning threshold." + measured(f, a, "warning threshold", s.warning);
    a.dismissible = true;
    a.cooldown_ms = kWarningCooldown;
  }
  return a;
}

}  // namespace

const char* kind_name(AlertKind k) {
  switch (k) {
    case AlertKind::budget_warning: return "budget_warning";
    case AlertKind::budget_limit: return "budget_limit";
    case AlertKind::scoped_warning: return "scoped_warning";
    case AlertKind::scoped_limit: return "scoped_limit";
    case AlertKind::kill_switch: return "kill_switch";
    case AlertKind::scoped_kill_switch: return "scoped_kill_switch";
    case AlertKind::rate_limit: return "rate_limit";
    case AlertKind::request_blocked: return "request_blocked";
  }
  return "unknown";
}

std::string money_text(double amount) {
  if (!std::isfinite(amount)) return "--";
  if (amount > 0 && amount < 0.005) return "<$0.01";
  const double v = std::fabs(amount) < 0.005 ? 0 : amount;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::fabs(v));
  std::string digits = buf;
  const auto dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) whole.insert(static_cast<std::size_t>(at), ",");
  return std::string(v < 0 ? "-" : "") + "$" + whole + digits.substr(dot);
}

std::string spend_text(const std::optional<double>& amount, bool partial) {
  if (!amount) return "--";
  return std::string(partial ? kFloor : "") + money_text(*amount);
}

BudgetDecision decide_budget(const BudgetFacts& f) {
  BudgetDecision d;
  std::vector<Alert> warnings;
  // The warning never sits above the limit it warns of.
  const double warning = f.limit > 0 && f.warning > f.limit ? f.limit : f.warning;
  if (f.enforcement && f.limit > 0) {
    if (surely_reached(f.spend, f.spend_partial, f.limit)) d.alerts.push_back(global_alert(f, true, warning));
    else if (surely_reached(f.spend, f.spend_partial, warning)) warnings.push_back(global_alert(f, false, warning));
  } else if (!f.enforcement) {
    if (surely_reached(f.spend, f.spend_partial, f.limit)) d.not_enforced = NotEnforced{"limit", f.limit};
    else if (surely_reached(f.spend, f.spend_partial, warning)) d.not_enforced = NotEnforced{"warning", warning};
  }
  for (const ScopedBudget& s : f.scoped) {
    if (!(s.limit > 0)) continue;
    if (surely_reached(s.spend, s.spend_partial, s.limit)) d.alerts.push_back(scoped_alert(f, s, true));
    else if (s.warning > 0 && surely_reached(s.spend, s.spend_partial, std::min(s.warning, s.limit)))
      warnings.push_back(scoped_alert(f, s, false));
  }
  if (f.kill_switch) {
    Alert a;
    a.kind = AlertKind::kill_switch;
    a.level = "enforcement";
    a.key = "kill:Global";
    a.title = "Global kill switch engaged";
    a.message = a.notice_body = "Kill switch is active \xE2\x80\x94 API calls are blocked.";
    a.notice_title = "Tarn: enforcement active";
    a.rich_body = rich(f, "Kill switch is active \xE2\x80\x94 API calls are blocked.", "");
    a.event_type = "global_kill_switch_engaged";
    a.cooldown_ms = kLimitCooldown;
    d.alerts.push_back(std::move(a));
  }
  for (auto& w : warnings) d.alerts.push_back(std::move(w));
  return d;
}

Alert refusal_alert(const RefusalFacts& r, const std::string& message) {
  Alert a;
  a.scope = r.scope == "Global" ? "" : r.scope;
  a.title = a.message = a.notice_body = message;
  a.cooldown_ms = kLimitCooldown;
  a.level = "limit";
  a.limit = r.limit;
  const std::string where = r.scope + ":" + r.window + ":" + amount_key(r.limit);
  switch (r.kind) {
    case RefusalFacts::Kind::kill_switch:
      a.kind = r.scope == "Global" ? AlertKind::kill_switch : AlertKind::scoped_kill_switch;
      a.level = "enforcement";
      a.key = "kill:" + r.scope;
      a.notice_title = "Tarn: enforcement active";
      break;
    case RefusalFacts::Kind::rate_limit:
      a.kind = r.reached ? AlertKind::rate_limit : AlertKind::request_blocked;
      a.key = (r.reached ? "rate:" : "blocked:") + where;
      a.notice_title = r.reached ? "Tarn: limit reached" : "Tarn: request blocked";
      break;
    case RefusalFacts::Kind::budget:
      // A reached limit is the same alert as the budget state that shows it; a call that would
      // only have crossed it leaves the limit unreached and says so.
      if (r.reached) {
        a.kind = r.scope == "Global" && r.window == "cycle" ? AlertKind::budget_limit : AlertKind::scoped_limit;
        a.key = "budget:limit:" + where;
        a.notice_title = "Tarn: limit reached";
      } else {
        a.kind = AlertKind::request_blocked;
        a.key = "blocked:" + where;
        a.notice_title = "Tarn: request blocked";
      }
      break;
  }
  return a;
}

}  // namespace tarn::backend::alerts
