#pragma once
// The page commands of the provider limit settings.
#include "commands/command_table.hpp"
#include "provider_limits/provider_state.hpp"

namespace tarn::provider_limits {

void register_provider_limit_commands(commands::CommandTable& table, ProviderStateEnv env);

}  // namespace tarn::provider_limits
