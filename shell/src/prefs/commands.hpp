#pragma once
// The page commands of the preference stores and the shared state.
#include "commands/command_table.hpp"
#include "prefs/assistant_context.hpp"
#include "prefs/context.hpp"

namespace tarn::prefs {

// `assistant` is the process's AssistantContextState; both it and the platform in `ctx` must
// outlive the table.
void register_preference_commands(commands::CommandTable& table, PrefsContext ctx, AssistantContextState& assistant);

}  // namespace tarn::prefs
