#pragma once
// The burn posture (DEFCON 1-5) from the spend velocity against the enforced monthly budget.
//
// The spend rate is the known spend of the last 60 minutes (USD per hour). With an enforced
// budget above 0, the remaining budget is divided by that rate:
//   1: the budget is used up, or it runs out within 1 hour at the current rate
//   2: within 6 hours      3: within 24 hours      4: within 72 hours
//   5: later, no spend in the last hour, or no enforced budget (nothing to burn through)
// Unknown-cost rows make the rate a floor, so the level can only be too calm, never alarmist;
// the answer says so with "rate_partial".
#include <optional>

namespace tarn::backend {

struct BurnInput {
  bool budget_enforced = false;
  double budget_limit = 0;
  double cycle_spend = 0;        // known spend of the current Tarn month
  double spend_per_hour = 0;     // known spend of the last 60 minutes
};

struct BurnPosture {
  int defcon = 5;
  std::optional<double> hours_to_exhaustion;  // absent when it cannot be computed
};

BurnPosture burn_posture(const BurnInput& in);

}  // namespace tarn::backend
