#pragma once
// The macOS forms of the external-link and clipboard services: the arguments of osascript,
// open and pbpaste, and how their results read. The product is also described for macOS, and
// these keep that behaviour written down and tested next to the Linux one; the Linux program
// never links them (it opens links through the browser's desktop entry and reads the clipboard
// through the toolkit, see desktop/external_links.hpp). Nothing here calls a macOS interface,
// so the tests run on every platform.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarn::macos {

// Chromium-family bundle identifiers (any case): these browsers get a new instance with the
// URL as their argument.
bool is_chromium_family_bundle_id(std::string_view bundle_id);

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

}  // namespace tarn::macos
