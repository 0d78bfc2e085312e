#pragma once
// Decides how a page's provider state document may be saved over the stored one: written as it
// is, written only after the backend approves the policy change, merged with the stored policy
// (a stale page that did not touch the policy), or refused.
#include <optional>
#include <string>
#include <variant>

#include "json/json.hpp"

namespace tarn::provider_limits {

inline constexpr const char* kConflictMessage =
    "Limits changed in another Tarn window. Nothing was saved natively; reopen this window to review the "
    "current limits.";

struct RefusePlan {
  std::string message;
};
struct ValidatePlan {};  // validate the incoming document, then write it
struct WritePlan {
  json::Value document;  // write without validation
};
using SavePlan = std::variant<RefusePlan, ValidatePlan, WritePlan>;

SavePlan plan_save(const json::Value& current, const json::Value& incoming,
                   const std::optional<std::string>& base_revision);

// Makes the policy keys of `target` (an object) those of `source`, recursively through
// "providers", keeping target's other keys.
void restore_record(json::Value& target, const json::Value& source);

}  // namespace tarn::provider_limits
