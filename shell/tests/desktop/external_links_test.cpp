#include <gtest/gtest.h>

#include "desktop/external_links.hpp"
#include "platform/fake/fake_platform.hpp"

namespace tarn::desktop {
namespace {

using platform::fake::FakePlatform;
using Strings = std::vector<std::string>;

TEST(ExternalLinks, UrlChecks) {
  const struct {
    std::string in;
    std::string out;  // the trimmed URL or the error text
  } cases[] = {
      {"  https://example.com/a b  ", "https://example.com/a b"},
      {"http://127.0.0.1:8000/x", "http://127.0.0.1:8000/x"},
      {"HTTPS://example.com", "Only http/https URLs can be opened."},
      {"mailto:a@b.c", "Only http/https URLs can be opened."},
      {"file:///etc/passwd", "Only http/https URLs can be opened."},
      {"javascript:alert(1)", "Only http/https URLs can be opened."},
      {"https://exa\tmple.com", "URL contains invalid control characters."},
      {"https://example.com/\nx", "URL contains invalid control characters."},
      {"https://example.com/\x7f", "URL contains invalid control characters."},
      {"https://example.com/\xC2\x9B", "URL contains invalid control characters."},
      {"https://example.com/caf\xC3\xA9", "https://example.com/caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto r = checked_external_url(c.in);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << c.in;
  }
}

// Every browser is started through its desktop entry: run as a bare executable, a Flatpak
// browser would get "flatpak <url>" and open nothing.
TEST(ExternalLinks, EveryBrowserIsStartedThroughItsDesktopEntry) {
  const struct {
    std::optional<platform::UrlHandlerApp> handler;
    Strings spawned;  // argv, or empty when the default opener is used
  } cases[] = {
      {platform::UrlHandlerApp{"Google-Chrome.desktop", "/usr/bin/google-chrome"}, {}},
      {platform::UrlHandlerApp{"chromium.desktop", "/usr/bin/chromium"}, {}},
      {platform::UrlHandlerApp{"org.chromium.Chromium.desktop", "/usr/bin/flatpak"}, {}},
      {platform::UrlHandlerApp{"firefox-esr.desktop", "/usr/bin/firefox-esr"}, {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    p.set_default_url_handler(c.handler);
    ASSERT_TRUE(open_external_url(p, " https://x.test/ ").ok());
    if (c.spawned.empty()) {
      EXPECT_TRUE(p.spawned().empty());
      EXPECT_EQ(p.opened_urls(), Strings{"https://x.test/"});
    } else {
      EXPECT_EQ(p.spawned(), std::vector<Strings>{c.spawned});
      EXPECT_TRUE(p.opened_urls().empty());
    }
  }
  FakePlatform failing;
  failing.fail("open_with_default", "no handler for https");
  EXPECT_EQ(open_external_url(failing, "https://x.test/").error(), "Failed to open URL: no handler for https");
  FakePlatform refused;
  EXPECT_EQ(open_external_url(refused, "ftp://x").error(), "Only http/https URLs can be opened.");
  EXPECT_TRUE(refused.calls().empty()) << "a refused URL reaches no opener";
}

TEST(ExternalLinks, ClipboardText) {
  FakePlatform p;
  EXPECT_EQ(*read_system_clipboard_text(p), "");
  p.set_clipboard("  line one\nline two  ");
  EXPECT_EQ(*read_system_clipboard_text(p), "  line one\nline two  ");
  p.set_clipboard("\xFF\xFE");
  EXPECT_EQ(read_system_clipboard_text(p).error(), "clipboard text is not valid UTF-8");
  p.fail("clipboard_text", "no display");
  EXPECT_EQ(read_system_clipboard_text(p).error(), "no display");
}

}  // namespace
}  // namespace tarn::desktop
