#pragma once
// The live budget state the alert rule reads, gathered from the settings document, the spend
// of the Tarn month and the proxy's own count of each enforced scope. Pure.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "alerts/alert_rule.hpp"

namespace tarn::backend::alerts {

struct CycleSpend {
  double known_cost = 0;  // sum of the known costs
  std::int64_t known_rows = 0, unknown_rows = 0;
  bool partial = false;   // some rows had no cost, or a cost that is itself a floor
};

// `scope_spend` is the proxy's "enforced_scope_spend" (entries with "provider", "model",
// "project", "window", "spend_usd", "known_rows", "unknown_rows", "partial").
BudgetFacts budget_facts(const nlohmann::json& settings, const CycleSpend& cycle, const nlohmann::json& scope_spend);

}  // namespace tarn::backend::alerts
