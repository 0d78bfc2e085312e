#pragma once
// Where the platform keeps per-user data, computed from the environment values given.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tarn::platform {

// $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share (an XDG data
// directory that is relative is ignored, as the XDG rules require).
Result<std::string> support_dir_from(const std::optional<std::string>& xdg_data_home,
                                     const std::optional<std::string>& home);
// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
Result<std::string> config_dir_from(const std::optional<std::string>& xdg_config_home,
                                    const std::optional<std::string>& home);

// The same, read from this process's environment.
Result<std::string> support_dir();
Result<std::string> config_dir();

}  // namespace tarn::platform
