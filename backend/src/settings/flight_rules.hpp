#pragma once
// Flight rules: what the proxy does with a live request that would cross an active limit.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarn::backend {

struct FlightRules {
  std::string action_mode = "block";  // "observe", "block", "reroute_same_provider_model"
  std::string fallback_model;
  std::map<std::string, std::string> provider_fallback_models;  // lower-case provider -> model
};

// The stored form: "action_mode" resolved ("observe" when missing and "observe_override" is
// set), "observe_override" true exactly for observe, provider keys lower-cased, blank entries
// dropped. An error names the member at fault.
Result<nlohmann::json> normalise_flight_rules(const nlohmann::json& v);

// Lenient read of a stored (already normalised) member; defaults when absent.
FlightRules read_flight_rules(const nlohmann::json& enforced_limits_v1);

struct FlightCounters {
  std::int64_t total_observed = 0;
  std::optional<std::int64_t> last_observed_at;  // ms
  std::int64_t total_reroute_executed = 0;
  std::int64_t total_reroute_failed = 0;
  std::optional<std::int64_t> last_reroute_at;
  std::optional<std::string> last_reroute_status;
};

// The "flight_rules" member of "/stats".
nlohmann::json flight_rules_stats(const FlightRules& rules, const FlightCounters& counters);

}  // namespace tarn::backend
