#pragma once
// The platform's asset scheme answered from the embedded page table.
#include "assets/asset_table.hpp"
#include "platform/platform.hpp"

namespace tarn::desktop {

// Serves a request path by the table's rules; 404 only when not even "/index.html" can be
// served. `debug` receives the fallback lines.
platform::AssetHandler make_asset_handler(assets::AssetTable table, assets::DebugLog debug = {});

}  // namespace tarn::desktop
