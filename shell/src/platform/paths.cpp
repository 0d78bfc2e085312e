/*
 * Works out the per-user data and configuration directories as path strings, without touching the
 * disk. The parameterless functions read the environment and pass the values on; xdg_dir() makes
 * the choice for both.
 */
#include "platform/paths.hpp"

#include <cstdlib>

namespace tarn::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  if (v == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer.
  return std::string(v);
}

// Unset, empty and relative values are all passed over. With xdg "data" and home "/home/u", the
// fallback "/.config" gives "/home/u/.config"; it must start with a slash, as it is appended
// directly.
Result<std::string> xdg_dir(const std::optional<std::string>& xdg, const std::optional<std::string>& home,
                            const char* fallback, const char* what) {
  if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (home && !home->empty() && home->front() == '/') return *home + fallback;
  return fail(std::string("cannot locate the ") + what + " directory: HOME is not set to an absolute path");
}

}  // namespace

Result<std::string> support_dir_from(const std::optional<std::string>& xdg_data_home,
                                     const std::optional<std::string>& home) {
  return xdg_dir(xdg_data_home, home, "/.local/share", "user data");
}

Result<std::string> config_dir_from(const std::optional<std::string>& xdg_config_home,
                                    const std::optional<std::string>& home) {
  return xdg_dir(xdg_config_home, home, "/.config", "user configuration");
}

Result<std::string> support_dir() { return support_dir_from(env("XDG_DATA_HOME"), env("HOME")); }
Result<std::string> config_dir() { return config_dir_from(env("XDG_CONFIG_HOME"), env("HOME")); }

}  // namespace tarn::platform
