#pragma once
// How long a configured plan balance lasts at the current burn, with a confidence tier instead
// of false precision. Pure: the measured windows and the plan in, the forecast record out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::backend::intelligence {

struct ModelTotal {
  std::string model;
  std::int64_t tokens = 0;
  double cost = 0;
  std::int64_t requests = 0;
};

struct SourceInput {
  std::string provider;
  std::string source;       // "api" or "frontier"
  std::string provenance;   // "api_proxy", "api_mixed", "frontier_estimated", ...
  std::int64_t total_tokens = 0;
  double total_cost = 0;    // known costs; a floor when cost_incomplete
  bool cost_incomplete = false;
  std::int64_t requests = 0;
  std::optional<std::int64_t> last_activity_ms;
  std::int64_t tokens_5m = 0, tokens_24h = 0, tokens_7d = 0;
  std::vector<ModelTotal> top_models;  // already the top three
};

struct Plan {
  bool configured = false;
  std::optional<double> credit_usd;
  std::string credit_label;
  std::string plan_type;
  std::string reset_date;  // YYYY-MM-DD or empty
  std::string source;      // "user_configured" / "demo_configured"
  nlohmann::json to_json() const;
};

// `demo` adds the demo-mode explanation part; `reset_ms` is the reset instant (or nullopt).
nlohmann::json forecast_source(const SourceInput& in, const Plan& plan, bool demo, std::int64_t now_ms,
                               std::optional<std::int64_t> reset_ms);

// "summary" over the forecasts of every provider and source.
nlohmann::json summarise(const std::vector<nlohmann::json>& forecasts);

// The tier of a score: "HIGH" from 72, "MEDIUM" from 48, else "LOW".
const char* tier_of(int score);

}  // namespace tarn::backend::intelligence
