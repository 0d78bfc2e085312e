#pragma once
// The window commands of the pages.
#include "commands/command_table.hpp"
#include "surfaces/surfaces.hpp"

namespace tarn::surfaces {

// `surfaces` must outlive the table.
void register_surface_commands(commands::CommandTable& table, Surfaces& surfaces);

}  // namespace tarn::surfaces
