/*
 * Joins a file name to the resolved directory, or passes on the resolver's error.
 */
#include "prefs/context.hpp"

namespace tarn::prefs {

Result<std::filesystem::path> document_path(const DataDirResolver& data_dir, const std::string& file_name) {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  return *dir / file_name;
}

}  // namespace tarn::prefs
