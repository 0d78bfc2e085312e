#pragma once
// Outside links go to the user's browser (never through the web views), and the Ghost page
// reads the clipboard as text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tarn::desktop {

// The URL trimmed, when it starts with "https://" or "http://" (lower case) and holds no
// control character (below 32, or 127 to 159).
Result<std::string> checked_external_url(std::string_view url);

// Chromium-family browsers: on macOS they get a new instance with the URL as their argument;
// on Linux every browser is started through its desktop entry (open_external_url).
bool is_chromium_family_bundle_id(std::string_view bundle_id);     // macOS identifiers
bool is_chromium_family_desktop_id(std::string_view desktop_id);  // XDG desktop ids

Result<void> open_external_url(platform::Platform& platform, std::string_view url);

// The clipboard's text; "clipboard text is not valid UTF-8" for bytes that are not text.
Result<std::string> read_system_clipboard_text(platform::Platform& platform);

// ---- the macOS forms of the same services, kept as argument builders ----
namespace macos {

// osascript -l JavaScript -e <script>: prints "<app path>\n<bundle id>" of the https handler.
std::vector<std::string> default_browser_osascript_args();

struct DetectedBrowser {
  std::string app_path;
  std::string bundle_id;
};
// The detection output decoded (invalid UTF-8 replaced), trimmed and split at the first LF.
std::optional<DetectedBrowser> parse_default_browser_output(std::string_view output);

// Arguments of `open`: "-n -a <app> --args <url>" for a Chromium-family browser, else "<url>".
std::vector<std::string> open_args(const std::string& url, const std::optional<DetectedBrowser>& browser);

// `pbpaste` runs with these variables added to the inherited environment.
std::vector<std::pair<std::string, std::string>> pbpaste_environment();

// How a finished child process ended: not started (with the system's text), or its exit
// status and standard output.
struct ToolRun {
  std::optional<std::string> start_error;
  int exit_status = 0;
  std::string output;
};
// `open`: "Failed to open URL: <start error>", "URL opener exited with status <n>", or success.
Result<void> open_outcome(const ToolRun& run);
// `pbpaste`: the start error, "clipboard read failed", "clipboard text is not valid UTF-8", or
// the output exactly as produced.
Result<std::string> pbpaste_outcome(const ToolRun& run);

}  // namespace macos

}  // namespace tarn::desktop
