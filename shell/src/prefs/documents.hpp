#pragma once
// Reading and writing one preference document by file name, with the record types of
// records.hpp or as untyped JSON.
#include <optional>
#include <string>

#include "core/document_store.hpp"
#include "prefs/context.hpp"

namespace tarn::prefs {

inline constexpr const char* kHaloPrefsFile = "halo_prefs.json";
inline constexpr const char* kGhostPrefsFile = "ghost_prefs.json";
inline constexpr const char* kCockpitPrefsFile = "cockpit_prefs.json";
inline constexpr const char* kCockpitDisplayPrefsFile = "cockpit_display_prefs.json";
inline constexpr const char* kCockpitProjectScopeFile = "cockpit_project_scope.json";
inline constexpr const char* kGhostSourceEvidenceFile = "ghost_source_evidence.json";

// Absent file: nullopt. Otherwise the decoded record or the reader's/decoder's error.
template <typename T>
Result<std::optional<T>> load_document(const DataDirResolver& data_dir, const std::string& file_name) {
  auto path = document_path(data_dir, file_name);
  if (!path) return fail(path.error());
  auto doc = core::read_json_document(*path);
  if (!doc) return fail(doc.error());
  if (!doc.value()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, json::Value>) {
    return std::optional<T>(std::move(doc.value()->value));
  } else {
    auto decoded = json::decode<T>(*doc.value());
    if (!decoded) return fail(decoded.error());
    return std::optional<T>(std::move(*decoded));
  }
}

template <typename V>
Result<void> save_document(const DataDirResolver& data_dir, const std::string& file_name, const V& value) {
  auto path = document_path(data_dir, file_name);
  if (!path) return fail(path.error());
  return core::write_json_document(*path, value);
}

}  // namespace tarn::prefs
