#pragma once
// The three app modes and the normaliser every mode text goes through.
#include <string>
#include <string_view>

namespace tarn::prefs {

inline constexpr std::string_view kModeLive = "live";
inline constexpr std::string_view kModeSandbox = "sandbox";
inline constexpr std::string_view kModeShowcase = "showcase";

// Trimmed and lower-cased: "sandbox" and "showcase" are kept, every other text gives "live".
std::string normalize_mode(std::string_view mode);

// Exactly one of the three names, with no trimming or case folding.
bool is_exact_mode(std::string_view mode);

}  // namespace tarn::prefs
