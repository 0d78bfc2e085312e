#pragma once
// The enforced limits policy ("enforced_limits_v1"): its shape, its number rules and the
// hierarchy that every saved document must satisfy.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/model_names.hpp"

namespace tarn::backend {

struct Violation {
  std::string code;     // invalid_shape, invalid_number, ancestor_unknown, ambiguous_model,
                        // provider_unknown, hierarchy, legacy_mismatch
  std::string message;
  std::string path;     // JSON pointer of the offending node or bucket
  std::string label;    // "Global", "Provider openai", ... (empty for shape errors)
  std::optional<double> max_allowed;  // hierarchy: the lowest applicable limit
};

nlohmann::json to_json(const Violation& v);

enum class LimitUnit { dollars, rpm, tpm };

// One bucket of the document, flattened.
struct PolicyEntry {
  std::vector<std::string> path;  // keys of the node, e.g. {"providers", "openai"}
  LimitUnit unit = LimitUnit::dollars;
  std::string window;             // "hourly", "daily", "monthly" or "minute"
  std::string pointer;            // JSON pointer of the bucket
  bool enabled_is_bool = false;
  bool enabled = false;
  bool disabled = false;          // enabled is exactly false
  bool limit_valid = false;
  double limit = 0;
  std::string limit_error;        // the number rule's message when invalid
  bool warning_given = false;
  bool warning_valid = false;
  double warning = 0;
  std::string warning_error;
  std::optional<std::string> project, provider, model;
  bool top_level_model = false;
  bool is_global = false;
  std::set<std::string> providers;  // the provider of the path, else the catalogue's for the model
  std::string label;

  bool active() const { return enabled_is_bool && enabled && limit_valid && limit > 0; }
};

struct FlattenedPolicy {
  std::vector<PolicyEntry> entries;
  std::vector<Violation> shape_errors;
};

FlattenedPolicy flatten_policy(const nlohmann::json& doc, const ModelProviderTable& models);

// Whether entry a constrains entry b (same unit; for dollars a's window at least as long).
bool constrains(const PolicyEntry& a, const PolicyEntry& b);

// Every violation of the document; empty means it may be saved. "flight_rules" is checked by
// its own validator.
std::vector<Violation> validate_policy(const nlohmann::json& doc, const ModelProviderTable& models);

// The number rules: an empty text when valid, else the message.
std::string dollar_amount_error(const nlohmann::json& v);
std::string per_minute_amount_error(const nlohmann::json& v);

}  // namespace tarn::backend
