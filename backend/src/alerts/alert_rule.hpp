#pragma once
// The one rule that turns the live budget state and the proxy's refusals into alerts. The
// desktop's notifications, the outbound channels and the pages' alert cards all show what this
// decides; nothing else compares spend with a threshold. Pure: no clock, no store, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::backend::alerts {

enum class AlertKind {
  budget_warning,      // the Tarn month's spend crossed the global warning
  budget_limit,        // ... reached the global limit
  scoped_warning,      // a provider's or model's rolling 30 days crossed its warning
  scoped_limit,        // ... reached its limit (also a refusal by a reached limit of any scope)
  kill_switch,         // the global kill switch is engaged
  scoped_kill_switch,  // a call refused by a provider's, model's or project's kill switch
  rate_limit,          // a call refused by an rpm or tpm limit
  request_blocked,     // a call refused because it would have crossed a spend limit not yet reached
};
const char* kind_name(AlertKind k);

// A provider or model with an enabled monthly spend limit, and its spend as the proxy counts it
// for that limit (rolling 30 days).
struct ScopedBudget {
  std::string kind;  // "Provider" or "Model"
  std::string name;
  double limit = 0, warning = 0;
  std::optional<double> spend;  // nullopt: not known
  bool spend_partial = false;   // some rows had no known cost: the spend is a floor
};

struct BudgetFacts {
  bool alerts_on = true;   // the master switch of the alert settings
  // The content settings of the texts: privacy keeps amounts out of every text that is sent or
  // posted; the channels' text adds the amounts, the scope and the pointer to the app on request.
  bool privacy = false;
  bool content_amount = false, content_scope = false, content_link = true;
  bool enforcement = false;
  double limit = 0, warning = 0;  // the configured global monthly limit and warning (0: none)
  bool kill_switch = false;
  std::optional<double> spend;    // spend of the Tarn month; nullopt: not known
  bool spend_partial = false;
  std::vector<ScopedBudget> scoped;
  bool assistant_enforcement_requested = false, assistant_counted = false;
};

struct Alert {
  AlertKind kind = AlertKind::budget_warning;
  std::string key;       // one notification and one send per channel per key and cooldown
  std::string level;     // "warning", "limit" or "enforcement" (the channels' severities)
  std::string scope;     // empty for the global budget, else "Provider openai", "Model gpt-5"...
  std::string title, message;               // the in-app card
  std::string notice_title, notice_body;    // the desktop notification
  std::string rich_body;                    // the outbound channels' text
  std::string event_type;                   // for the outbound channels; empty: desktop only
  bool dismissible = false;
  std::int64_t cooldown_ms = 0;
  std::optional<double> spend;
  bool spend_partial = false;
  double limit = 0, warning = 0;
};

// Enforcement off, yet the spend reached the configured limit or warning: shown, never raised.
struct NotEnforced {
  std::string level;  // "limit" or "warning"
  double threshold = 0;
};

struct BudgetDecision {
  std::vector<Alert> alerts;  // most severe first: limits, the kill switch, warnings
  std::optional<NotEnforced> not_enforced;
};

BudgetDecision decide_budget(const BudgetFacts& facts);

// What the proxy says about a call it refused; typed where the refusal is made.
struct RefusalFacts {
  enum class Kind { budget, rate_limit, kill_switch } kind = Kind::budget;
  std::string scope;   // "Global", "Provider openai", "Project atlas Model gpt-5", ...
  std::string window;  // "cycle", "monthly", "daily", "hourly", "minute"; empty for kill switches
  double limit = 0;
  bool reached = false;  // the limit was already reached (else this call would have crossed it)
};

// The alert a refusal raises; the same key as the budget state's when it is the same limit.
Alert refusal_alert(const RefusalFacts& refusal, const std::string& message);

// Money as the pages write it: "$1,234.56", "<$0.01" for less than half a cent, "--" unknown;
// `partial` marks a known floor with "≥".
std::string money_text(double amount);
std::string spend_text(const std::optional<double>& amount, bool partial);

}  // namespace tarn::backend::alerts
