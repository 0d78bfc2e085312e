#include "macos/browser_tools.hpp"

#include <algorithm>
#include <array>

#include "backend_supervision/text.hpp"
#include "base/text.hpp"
#include "desktop/notifications.hpp"
#include "json/json.hpp"

namespace tarn::macos {

bool is_chromium_family_bundle_id(std::string_view bundle_id) {
  static constexpr std::array<std::string_view, 7> kIds{"com.google.chrome",        "com.google.chrome.beta",
                                                        "com.google.chrome.dev",    "com.google.chrome.canary",
                                                        "org.chromium.chromium",    "com.brave.browser",
                                                        "com.microsoft.edgemac"};
  const std::string id = text::ascii_lower(bundle_id);
  return std::find(kIds.begin(), kIds.end(), id) != kIds.end();
}

std::vector<std::string> default_browser_osascript_args() {
  return {"-l", "JavaScript", "-e",
          "ObjC.import('AppKit'); "
          "var probe = $.NSURL.URLWithString('https://example.com/'); "
          "var app = $.NSWorkspace.sharedWorkspace.URLForApplicationToOpenURL(probe); "
          "app.isNil() ? '' : ObjC.unwrap(app.path) + '\\n' + "
          "ObjC.unwrap($.NSBundle.bundleWithURL(app).bundleIdentifier);"};
}

std::optional<DetectedBrowser> parse_default_browser_output(std::string_view output) {
  const std::string text = desktop::trim_white_space(backend_supervision::lossy_utf8(output));
  const auto lf = text.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  return DetectedBrowser{desktop::trim_white_space(std::string_view(text).substr(0, lf)),
                         desktop::trim_white_space(std::string_view(text).substr(lf + 1))};
}

std::vector<std::string> open_args(const std::string& url, const std::optional<DetectedBrowser>& browser) {
  if (browser && !browser->app_path.empty() && is_chromium_family_bundle_id(browser->bundle_id)) {
    return {"-n", "-a", browser->app_path, "--args", url};
  }
  return {url};
}

std::vector<std::pair<std::string, std::string>> pbpaste_environment() {
  return {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}};
}

Result<void> open_outcome(const ToolRun& run) {
  if (run.start_error) return fail("Failed to open URL: " + *run.start_error);
  if (run.exit_status != 0) return fail("URL opener exited with status " + std::to_string(run.exit_status));
  return {};
}

Result<std::string> pbpaste_outcome(const ToolRun& run) {
  if (run.start_error) return fail(*run.start_error);
  if (run.exit_status != 0) return fail("clipboard read failed");
  if (!json::is_valid_utf8(run.output)) return fail("clipboard text is not valid UTF-8");
  return run.output;
}

}  // namespace tarn::macos
