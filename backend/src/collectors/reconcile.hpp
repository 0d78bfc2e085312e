#pragma once
// How a collected day becomes recorded rows without counting anything twice.
//
// The organisation's report covers all of its traffic, including the calls that went through
// Tarn's proxy (already recorded, capture "proxy_request") and what earlier syncs recorded
// (capture "polling_admin"). So for each provider and UTC day the collector records only the
// excess of the report over everything already recorded for that provider in that day: per token
// class, in requests and in known cost, never below zero. Syncing twice adds nothing the second
// time, and a day the proxy saw completely adds nothing at all. The excess is split over the
// report's models by their share of the day's tokens; rows sit at the day's midpoint (or now,
// for today), so they fall into that day's figures. A row stands for many calls but counts as
// one request: request counts are not compared (a report's request count cannot be stored as a
// row's), so tokens and cost are exact and request totals include one per collected row.
#include <cstdint>
#include <string>
#include <vector>

#include "collectors/org_reports.hpp"
#include "storage/usage_row.hpp"

namespace tarn::backend::collectors {

// What is already recorded for one provider in one day (not-blocked rows of any capture).
struct Recorded {
  std::int64_t requests = 0;
  ModelUsage tokens;
  double cost_usd = 0;
};

std::vector<UsageRow> rows_to_add(const std::string& provider, const OrgDay& day, const Recorded& recorded,
                                  std::int64_t now_ms);

}  // namespace tarn::backend::collectors
