#include "prefs/mode.hpp"

#include "base/text.hpp"
#include "prefs/text.hpp"

namespace tarn::prefs {

std::string normalize_mode(std::string_view mode) {
  // ASCII folding gives the same verdict as full Unicode lower-casing here: the only non-ASCII
  // code points whose lower case is ASCII are KELVIN SIGN (to "k") and, with a combining mark,
  // CAPITAL I WITH DOT, and neither can yield "sandbox" or "showcase".
  const std::string folded = text::ascii_lower(trim_unicode(mode));
  if (folded == kModeSandbox) return std::string(kModeSandbox);
  if (folded == kModeShowcase) return std::string(kModeShowcase);
  return std::string(kModeLive);
}

bool is_exact_mode(std::string_view mode) {
  return mode == kModeLive || mode == kModeSandbox || mode == kModeShowcase;
}

}  // namespace tarn::prefs
