#include "stats/burn.hpp"

namespace tarn::backend {

BurnPosture burn_posture(const BurnInput& in) {
  BurnPosture p;
  if (!in.budget_enforced || in.budget_limit <= 0) return p;
  const double remaining = in.budget_limit - in.cycle_spend;
  if (remaining <= 0) {
    p.defcon = 1;
    p.hours_to_exhaustion = 0.0;
    return p;
  }
  if (in.spend_per_hour <= 0) return p;
  const double hours = remaining / in.spend_per_hour;
  p.hours_to_exhaustion = hours;
  p.defcon = hours < 1 ? 1 : hours < 6 ? 2 : hours < 24 ? 3 : hours < 72 ? 4 : 5;
  return p;
}

}  // namespace tarn::backend
