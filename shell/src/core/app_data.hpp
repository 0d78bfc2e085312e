#pragma once
// The per-user application data directory: preference documents, provider state, launch
// diagnostics and the backend's runtime folder all live in it.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn::core {

// Where the application data directory is: the platform's per-user application-support
// root (on Linux $XDG_DATA_HOME, default ~/.local/share) and the bundle identifier.
struct AppDataLocation {
  std::filesystem::path support_root;
  std::string bundle_identifier;
};

// `support_root` joined with the bundle identifier, created together with every missing
// parent (mode 0700) on every call, so a document path always has a folder. It must be the
// user's own: an existing one is made 0700 again, and one another user owns or could swap
// (files/private_dir.hpp) is refused with the reason.
inline constexpr const char* kNoDataDirectory =
    "Cannot locate the user data directory: neither XDG_DATA_HOME nor HOME is set to an absolute path.";

Result<std::filesystem::path> app_data_dir(const std::filesystem::path& support_root,
                                           std::string_view bundle_identifier);

inline Result<std::filesystem::path> app_data_dir(const AppDataLocation& where) {
  return app_data_dir(where.support_root, where.bundle_identifier);
}

// The operating system's text for an errno value.
std::string os_error_text(int error_number);

}  // namespace tarn::core
