#include "prefs/halo_ghost.hpp"

#include "prefs/documents.hpp"

namespace tarn::prefs {

Result<HaloPrefs> load_halo_prefs_internal(const DataDirResolver& data_dir) {
  auto loaded = load_document<HaloPrefs>(data_dir, kHaloPrefsFile);
  if (!loaded) return fail(loaded.error());
  return loaded->value_or(halo_prefs_default());
}

Result<void> save_halo_prefs_internal(const DataDirResolver& data_dir, const HaloPrefs& prefs) {
  return save_document(data_dir, kHaloPrefsFile, to_json(prefs));
}

Result<GhostPrefs> load_ghost_prefs_internal(const DataDirResolver& data_dir) {
  auto loaded = load_document<GhostPrefs>(data_dir, kGhostPrefsFile);
  if (!loaded) return fail(loaded.error());
  return loaded->value_or(GhostPrefs{});
}

Result<void> save_ghost_prefs_internal(const DataDirResolver& data_dir, const GhostPrefs& prefs) {
  return save_document(data_dir, kGhostPrefsFile, to_json(prefs));
}

GhostPrefs merge_ghost_prefs(const GhostPrefs& stored, GhostPrefs incoming) {
  if (!incoming.position) incoming.position = stored.position;
  if (!incoming.size) incoming.size = stored.size;
  if (!incoming.visible_lines) incoming.visible_lines = stored.visible_lines;
  return incoming;
}

Result<void> save_ghost_prefs(const DataDirResolver& data_dir, const GhostPrefs& incoming) {
  auto stored = load_ghost_prefs_internal(data_dir);
  return save_ghost_prefs_internal(data_dir, stored ? merge_ghost_prefs(*stored, incoming) : incoming);
}

}  // namespace tarn::prefs
