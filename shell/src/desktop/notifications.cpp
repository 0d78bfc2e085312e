#include "desktop/notifications.hpp"

namespace tarn::desktop {

namespace {

// Length in bytes of the white-space character at the start of `s`, or 0.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : kMultiByte) {
    if (s.substr(0, m.size()) == m) return m.size();
  }
  return 0;
}

std::size_t space_at_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto tail = s.substr(s.size() - n);
    if (space_at_start(tail) == n) return n;
  }
  return 0;
}

json::Value status(bool ok, const char* code, std::string detail) {
  return json::Value{{"detail", std::move(detail)}, {"ok", ok}, {"status", code}};
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return std::string(text);
}

json::Value send_native_notification(platform::Platform& platform, const std::string& title,
                                     const std::optional<std::string>& body) {
  platform::Notification n;
  n.title = trim_white_space(title);
  if (n.title.empty()) return status(false, "invalid_payload", "Native desktop notification requires a non-empty title.");
  if (body) {
    std::string trimmed = trim_white_space(*body);
    if (!trimmed.empty()) n.body = std::move(trimmed);
  }
  if (auto r = platform.post_notification(n); !r) {
    return status(false, "native_error", "Native desktop notification failed: " + r.error());
  }
  return status(true, "posted_local",
                "Notification posted to the OS while the app is open. This is not delivery or user-read proof.");
}

}  // namespace tarn::desktop
