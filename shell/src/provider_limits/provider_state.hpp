#pragma once
// The native copy of the provider limit settings: one document per app mode, read as it is,
// and saved only through the planner, the backend's approval of a policy change and an atomic
// replace, one save at a time.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json.hpp"
#include "prefs/breakable_lock.hpp"
#include "prefs/context.hpp"

namespace tarn::provider_limits {

inline constexpr const char* kWriterLockUnavailable = "Provider settings writer lock is unavailable";
inline constexpr const char* kInvalidProviderSettingsMode = "Invalid provider settings mode";
inline constexpr const char* kValidationUrlUnavailable = "Backend validation URL is unavailable";
inline constexpr const char* kValidationRequiresLocalBackend = "Limits validation requires the local backend";

// Serialises every save of provider state in the process.
inline prefs::BreakableLock PROVIDER_STATE_WRITE_LOCK;

struct ProviderStateEnv {
  prefs::DataDirResolver data_dir;
  std::function<Result<std::string>()> api_base;  // stored_api_base
  std::function<std::string()> local_token;       // LOCAL_AUTH_TOKEN
  prefs::BreakableLock* write_lock = &PROVIDER_STATE_WRITE_LOCK;
};

// "provider_state_<normalised mode>.json" in the application data directory.
Result<std::filesystem::path> provider_state_path(const prefs::DataDirResolver& data_dir, std::string_view mode);

// The stored document, or nullopt when there is no file.
Result<std::optional<json::Value>> load_provider_state_internal(const prefs::DataDirResolver& data_dir,
                                                                std::string_view mode);

// {"policy_revision": revision, "state": document or null}.
Result<json::Value> load_provider_state_with_revision(const prefs::DataDirResolver& data_dir, std::string_view mode);

// Returns the policy revision of `state` once it (or the planner's merge of it) is stored.
Result<std::string> save_provider_state(const ProviderStateEnv& env, std::string_view mode, const json::Value& state,
                                        const std::optional<std::string>& base_policy_revision);

}  // namespace tarn::provider_limits
