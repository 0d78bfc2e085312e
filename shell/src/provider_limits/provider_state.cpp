#include "provider_limits/provider_state.hpp"

#include <variant>

#include "core/document_store.hpp"
#include "prefs/mode.hpp"
#include "provider_limits/api_base.hpp"
#include "provider_limits/atomic_write.hpp"
#include "provider_limits/planner.hpp"
#include "provider_limits/policy.hpp"
#include "provider_limits/validation.hpp"

namespace tarn::provider_limits {
namespace {

Result<json::Value> read_current(const std::filesystem::path& path) {
  auto doc = core::read_json_document(path);
  if (!doc) return fail(doc.error());
  if (!doc.value()) return json::Value(nullptr);
  return std::move(doc.value()->value);
}

Result<std::string> validate_then_write(const ProviderStateEnv& env, std::string_view mode,
                                        const std::filesystem::path& path, const json::Value& current,
                                        const json::Value& state) {
  auto base = env.api_base();
  if (!base) return fail(base.error());
  auto host_port = parse_api_base_host_port(*base);
  if (!host_port) return fail(kValidationUrlUnavailable);
  if (host_port->host != "127.0.0.1" && host_port->host != "localhost") return fail(kValidationRequiresLocalBackend);
  if (auto approved = validate(host_port->port, mode, env.local_token(), current, state); !approved) {
    return fail(approved.error());
  }
  if (auto written = write_atomic(path, state); !written) return fail(written.error());
  return policy_revision(state);
}

Result<std::string> save_locked(const ProviderStateEnv& env, std::string_view mode, const json::Value& state,
                                const std::optional<std::string>& base_policy_revision) {
  if (!prefs::is_exact_mode(mode)) return fail(kInvalidProviderSettingsMode);
  auto path = provider_state_path(env.data_dir, mode);
  if (!path) return fail(path.error());
  auto current = read_current(*path);
  if (!current) return fail(current.error());

  SavePlan plan = plan_save(*current, state, base_policy_revision);
  if (auto* refuse = std::get_if<RefusePlan>(&plan)) return fail(refuse->message);
  if (std::holds_alternative<ValidatePlan>(plan)) return validate_then_write(env, mode, *path, *current, state);
  if (auto written = write_atomic(*path, std::get<WritePlan>(plan).document); !written) return fail(written.error());
  // The page's own revision, also after a merge: its next policy change then meets the stored
  // revision as a conflict instead of overwriting what another window saved.
  return policy_revision(state);
}

}  // namespace

Result<std::filesystem::path> provider_state_path(const prefs::DataDirResolver& data_dir, std::string_view mode) {
  return prefs::document_path(data_dir, "provider_state_" + prefs::normalize_mode(mode) + ".json");
}

Result<std::optional<json::Value>> load_provider_state_internal(const prefs::DataDirResolver& data_dir,
                                                                std::string_view mode) {
  auto path = provider_state_path(data_dir, mode);
  if (!path) return fail(path.error());
  auto doc = core::read_json_document(*path);
  if (!doc) return fail(doc.error());
  if (!doc.value()) return std::optional<json::Value>{};
  return std::optional<json::Value>(std::move(doc.value()->value));
}

Result<json::Value> load_provider_state_with_revision(const prefs::DataDirResolver& data_dir, std::string_view mode) {
  auto state = load_provider_state_internal(data_dir, mode);
  if (!state) return fail(state.error());
  json::Value document = state->value_or(json::Value(nullptr));
  json::Value out = json::Object{};
  out["policy_revision"] = policy_revision(document);
  out["state"] = std::move(document);
  return out;
}

Result<std::string> save_provider_state(const ProviderStateEnv& env, std::string_view mode, const json::Value& state,
                                        const std::optional<std::string>& base_policy_revision) {
  return env.write_lock->run(kWriterLockUnavailable,
                             [&]() -> Result<std::string> { return save_locked(env, mode, state, base_policy_revision); });
}

}  // namespace tarn::provider_limits
