#pragma once
// The app mode every surface follows: stored in the cockpit preferences, announced to every
// window when it is set.
#include <string_view>

#include "base/result.hpp"
#include "prefs/context.hpp"

namespace tarn::prefs {

inline constexpr const char* kAppModeChanged = "tarn://app-mode-changed";

// Stores the normalised mode (an unreadable preference file is replaced by the defaults with
// that mode) and broadcasts {"mode": mode}.
Result<void> set_app_mode(const PrefsContext& ctx, std::string_view mode);

}  // namespace tarn::prefs
