#include "core/app_data.hpp"

#include "files/errno_text.hpp"
#include "files/private_dir.hpp"

namespace tarn::core {

std::string os_error_text(int error_number) { return files::errno_text(error_number); }

Result<std::filesystem::path> app_data_dir(const std::filesystem::path& support_root,
                                           std::string_view bundle_identifier) {
  // An empty or relative root (no XDG_DATA_HOME and no HOME) would put the user's data in
  // whatever folder the app was started from.
  if (support_root.empty() || support_root.is_relative()) return fail(std::string(kNoDataDirectory));
  std::filesystem::path dir = support_root / std::string(bundle_identifier);
  auto made = files::ensure_private_dir(dir);
  if (!made) return fail(made.error());
  return dir;
}

}  // namespace tarn::core
