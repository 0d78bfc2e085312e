#pragma once
// The telemetry answers ("/stats" and its family, "/replay/recent") computed from the stored
// rows. Unknown cost is never counted as zero: totals carry known/unknown row counts and a
// partial flag, and a total with only unknown rows is absent.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/flight_rules.hpp"
#include "storage/usage_queries.hpp"

namespace tarn::backend {

struct StatsInputs {
  std::function<nlohmann::json(Mode)> settings;             // the settings view of a mode
  std::function<nlohmann::json()> enforced_scope_spend;     // the proxy's, live only; may be empty
  std::function<FlightCounters()> flight_counters;          // may be empty
};

class StatsService {
 public:
  StatsService(UsageQueries& queries, StatsInputs inputs) : q_(queries), in_(std::move(inputs)) {}

  nlohmann::json stats(Mode mode, Source source, std::int64_t now_ms);
  nlohmann::json providers(Mode mode, Source source, std::int64_t now_ms);
  nlohmann::json spending(Mode mode, Source source, std::int64_t now_ms, int days);
  nlohmann::json burn_rate(Mode mode, Source source, std::int64_t now_ms);
  nlohmann::json usage_series(Mode mode, Source source, const std::string& provider, int hours, bool daily,
                              std::int64_t now_ms);
  nlohmann::json replay(Mode mode, int count);

 private:
  UsageQueries& q_;
  StatsInputs in_;
};

// A row as the replay and terminal answers show it.
nlohmann::json row_json(const UsageRow& r);
// {"cost" (absent when unknown), "cost_partial", "known_rows", "unknown_rows"} style fields.
void put_spend(nlohmann::json& out, const Agg& a, const char* amount_key, const char* partial_key,
               const char* known_key, const char* unknown_key);

}  // namespace tarn::backend
