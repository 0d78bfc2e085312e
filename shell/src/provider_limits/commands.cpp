#include "provider_limits/commands.hpp"

namespace tarn::provider_limits {

void register_provider_limit_commands(commands::CommandTable& table, ProviderStateEnv env) {
  using commands::arg;
  table.add(
      "load_provider_state",
      [env](std::string mode) -> Result<json::Value> {
        auto r = load_provider_state_internal(env.data_dir, mode);
        if (!r) return fail(r.error());
        return r->value_or(json::Value(nullptr));
      },
      arg<std::string>("mode"));
  table.add(
      "load_provider_state_with_revision",
      [env](std::string mode) { return load_provider_state_with_revision(env.data_dir, mode); },
      arg<std::string>("mode"));
  table.add(
      "save_provider_state",
      [env](std::string mode, json::Value state, std::optional<std::string> base) {
        return save_provider_state(env, mode, state, base);
      },
      arg<std::string>("mode"), arg<json::Value>("state"), arg<std::optional<std::string>>("basePolicyRevision"));
}

}  // namespace tarn::provider_limits
