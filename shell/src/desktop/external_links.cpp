#include "desktop/external_links.hpp"

#include "desktop/notifications.hpp"
#include "json/json.hpp"

namespace tarn::desktop {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// True for a code point below 32 or from 127 to 159 (C1 controls are "\xC2\x80".."\xC2\x9F").
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> checked_external_url(std::string_view url) {
  std::string trimmed = trim_white_space(url);
  if (!starts_with(trimmed, "https://") && !starts_with(trimmed, "http://")) {
    return fail("Only http/https URLs can be opened.");
  }
  if (has_control_character(trimmed)) return fail("URL contains invalid control characters.");
  return trimmed;
}

Result<void> open_external_url(platform::Platform& platform, std::string_view url) {
  auto checked = checked_external_url(url);
  if (!checked) return fail(checked.error());
  // Every browser, Chromium-family ones included, is started through its own desktop entry:
  // its Exec line knows how (a Flatpak browser's is "flatpak run ... %U"; its bare executable
  // would be "flatpak <url>", which opens nothing while reporting success).
  Result<void> r = platform.open_with_default(*checked);
  if (!r) return fail("Failed to open URL: " + r.error());
  return {};
}

Result<std::string> read_system_clipboard_text(platform::Platform& platform) {
  auto text = platform.clipboard_text();
  if (!text) return fail(text.error());
  if (!json::is_valid_utf8(*text)) return fail("clipboard text is not valid UTF-8");
  return std::move(*text);
}

}  // namespace tarn::desktop
