#pragma once
// Outside links go to the user's browser (never through the web views), and the Ghost page
// reads the clipboard as text.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tarn::desktop {

// The URL trimmed, when it starts with "https://" or "http://" (lower case) and holds no
// control character (below 32, or 127 to 159).
Result<std::string> checked_external_url(std::string_view url);

// Every browser is started through its desktop entry. The macOS forms of these services are
// in shell/src/macos/.
Result<void> open_external_url(platform::Platform& platform, std::string_view url);

// The clipboard's text; "clipboard text is not valid UTF-8" for bytes that are not text.
Result<std::string> read_system_clipboard_text(platform::Platform& platform);

}  // namespace tarn::desktop
