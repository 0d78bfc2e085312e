#pragma once
// HALO and Ghost window preferences. HALO's file is replaced whole on every save; a Ghost save
// is merged into the stored record.
#include "base/result.hpp"
#include "prefs/context.hpp"
#include "prefs/records.hpp"

namespace tarn::prefs {

Result<HaloPrefs> load_halo_prefs_internal(const DataDirResolver& data_dir);
Result<void> save_halo_prefs_internal(const DataDirResolver& data_dir, const HaloPrefs& prefs);

Result<GhostPrefs> load_ghost_prefs_internal(const DataDirResolver& data_dir);
Result<void> save_ghost_prefs_internal(const DataDirResolver& data_dir, const GhostPrefs& prefs);

// The stored position, size and lines stay unless the incoming record gives them; unknown keys
// come from the incoming record only. An unreadable stored file is replaced by `incoming`.
GhostPrefs merge_ghost_prefs(const GhostPrefs& stored, GhostPrefs incoming);
Result<void> save_ghost_prefs(const DataDirResolver& data_dir, const GhostPrefs& incoming);

}  // namespace tarn::prefs
