#include "core/app_data.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarn::core {

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return text;
}

Result<void> make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return fail(os_error_text(ENOENT));
  // Walk up to the first existing ancestor, then create downwards.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  while (!p.empty()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(os_error_text(missing.empty() ? EEXIST : ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(os_error_text(errno));
    missing.push_back(p);
    auto parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  return {};
}

Result<std::filesystem::path> app_data_dir(const std::filesystem::path& support_root,
                                           std::string_view bundle_identifier) {
  // An empty or relative root (no XDG_DATA_HOME and no HOME) would put the user's data in
  // whatever folder the app was started from.
  if (support_root.empty() || support_root.is_relative()) return fail(std::string(kNoDataDirectory));
  std::filesystem::path dir = support_root / std::string(bundle_identifier);
  auto made = make_directories(dir);
  if (!made) return fail(made.error());
  return dir;
}

}  // namespace tarn::core
