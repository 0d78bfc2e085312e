#pragma once
// The settings document and its partial update: type checks, the limits revision, the
// legacy global budget fields kept in step with the global monthly bucket, and the policy
// validation. Pure: the caller checks the PIN and stores the result.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/limits_policy.hpp"
#include "settings/model_names.hpp"

namespace tarn::backend {

// Every key the pages read, with its value when nothing was saved.
nlohmann::json default_settings();

// The stored document merged over the defaults, as GET "/settings" answers it (includes
// "limits_revision").
nlohmann::json settings_view(const nlohmann::json& stored);

struct SettingsUpdatePlan {
  int status = 200;                      // 200, 400, 409 or 422
  std::string detail;                    // the reason when status is not 200
  std::vector<Violation> violations;     // with 422
  nlohmann::json next;                   // the full document to store (status 200)
  bool limits_changed = false;
  bool kill_switch_change = false;       // "kill_switch_active" changes: the PIN must be checked
  std::optional<std::string> pin;        // "pin" of the request, never stored
  std::vector<std::string> changed_keys;
};

SettingsUpdatePlan plan_settings_update(const nlohmann::json& stored, const nlohmann::json& body,
                                        const ModelProviderTable& models);

}  // namespace tarn::backend
