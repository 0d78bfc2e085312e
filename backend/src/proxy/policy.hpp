#pragma once
// The enforced settings compiled for fast per-request checks: every active limit bucket with
// its scope, the kill switches, and the flight rules.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/proxy_host.hpp"

namespace tarn::proxy {

enum class Unit { dollars, rpm, tpm };
// `cycle` is the Tarn month of the global budget; the other dollar windows are rolling.
enum class Window { minute, hourly, daily, monthly, cycle };

struct LimitEntry {
  std::string label;                    // "Global", "Provider openai", "Project a Model m", ...
  std::optional<std::string> project;
  std::optional<std::string> provider;
  std::optional<std::string> model;     // policy model key
  Unit unit = Unit::dollars;
  Window window = Window::monthly;
  double limit = 0;
  bool legacy_budget = false;           // "budget_enforcement_enabled" + "budget_limit"
};

enum class FlightMode { block, observe, reroute };

struct FlightRules {
  FlightMode mode = FlightMode::block;
  std::string fallback_model;                       // "fallback_model"
  std::map<std::string, std::string> provider_fallback;  // lower-case provider -> model
};

// The request as the limits see it.
struct RequestScope {
  std::string provider;
  std::string model;        // as sent
  std::string model_key;    // policy_model_key(model)
  std::optional<std::string> project;
};

struct Policy {
  std::vector<LimitEntry> entries;  // active buckets only
  bool kill_all = false;
  std::set<std::string> killed_providers;
  std::set<std::string> killed_models;                          // policy model keys
  std::set<std::pair<std::string, std::string>> killed_provider_models;  // "provider:model" keys
  std::set<std::string> killed_projects;
  FlightRules flight;
};

Policy compile_policy(const ProxySettings& settings);
FlightRules parse_flight_rules(const nlohmann::json& rules);

// Whether a bucket's scope covers the request (every named part must match).
bool entry_applies(const LimitEntry& entry, const RequestScope& request);

// The kill switch that stops this request, as a client-facing text; empty when none.
std::string kill_switch_reason(const Policy& policy, const RequestScope& request);
// The scope of that kill switch: "Global", "Provider openai", "Model gpt-5", "Project atlas".
std::string kill_switch_scope(const Policy& policy, const RequestScope& request);

std::string_view window_name(Window w);

}  // namespace tarn::proxy
