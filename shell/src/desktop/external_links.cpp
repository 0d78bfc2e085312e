#include "desktop/external_links.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>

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

// Invalid sequences become U+FFFD, as a lossy decoder does.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) n = 3;
    else if (b >= 0xF0 && b <= 0xF4) n = 4;
    else if (b >= 0x80) n = 0;
    if (n != 0 && i + n <= bytes.size() && json::is_valid_utf8(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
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

bool is_chromium_family_bundle_id(std::string_view bundle_id) {
  static constexpr std::array<std::string_view, 7> kIds{"com.google.chrome",        "com.google.chrome.beta",
                                                        "com.google.chrome.dev",    "com.google.chrome.canary",
                                                        "org.chromium.chromium",    "com.brave.browser",
                                                        "com.microsoft.edgemac"};
  const std::string id = text::ascii_lower(bundle_id);
  return std::find(kIds.begin(), kIds.end(), id) != kIds.end();
}

bool is_chromium_family_desktop_id(std::string_view desktop_id) {
  // The same browsers as packaged for Linux desktops (Chrome has no Canary channel there).
  static constexpr std::array<std::string_view, 10> kIds{
      "google-chrome.desktop",        "google-chrome-beta.desktop",  "google-chrome-unstable.desktop",
      "chromium.desktop",             "chromium-browser.desktop",    "brave-browser.desktop",
      "microsoft-edge.desktop",       "microsoft-edge-beta.desktop", "microsoft-edge-dev.desktop",
      "com.google.chrome.desktop"};
  const std::string id = text::ascii_lower(desktop_id);
  return std::find(kIds.begin(), kIds.end(), id) != kIds.end();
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

namespace macos {

std::vector<std::string> default_browser_osascript_args() {
  return {"-l", "JavaScript", "-e",
          "ObjC.import('AppKit'); "
          "var probe = $.NSURL.URLWithString('https://example.com/'); "
          "var app = $.NSWorkspace.sharedWorkspace.URLForApplicationToOpenURL(probe); "
          "app.isNil() ? '' : ObjC.unwrap(app.path) + '\\n' + "
          "ObjC.unwrap($.NSBundle.bundleWithURL(app).bundleIdentifier);"};
}

std::optional<DetectedBrowser> parse_default_browser_output(std::string_view output) {
  const std::string text = trim_white_space(lossy_utf8(output));
  const auto lf = text.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  return DetectedBrowser{trim_white_space(std::string_view(text).substr(0, lf)),
                         trim_white_space(std::string_view(text).substr(lf + 1))};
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

}  // namespace macos

}  // namespace tarn::desktop
