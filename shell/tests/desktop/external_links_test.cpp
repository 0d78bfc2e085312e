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

TEST(ExternalLinksMacos, DetectionOutputAndOpenArguments) {
  const auto args = macos::default_browser_osascript_args();
  ASSERT_EQ(args.size(), 4U);
  EXPECT_EQ((Strings{args[0], args[1], args[2]}), (Strings{"-l", "JavaScript", "-e"}));
  EXPECT_NE(args[3].find("URLForApplicationToOpenURL"), std::string::npos);

  const auto chrome = macos::parse_default_browser_output("  /Applications/Google Chrome.app \n COM.Google.Chrome \n");
  ASSERT_TRUE(chrome.has_value());
  EXPECT_EQ(chrome->app_path, "/Applications/Google Chrome.app");
  EXPECT_EQ(chrome->bundle_id, "COM.Google.Chrome");
  EXPECT_EQ(macos::open_args("https://x.test/", chrome),
            (Strings{"-n", "-a", "/Applications/Google Chrome.app", "--args", "https://x.test/"}));

  const auto safari = macos::parse_default_browser_output("/Applications/Safari.app\ncom.apple.Safari\n");
  EXPECT_EQ(macos::open_args("https://x.test/", safari), Strings{"https://x.test/"});
  EXPECT_EQ(macos::parse_default_browser_output(""), std::nullopt);
  EXPECT_EQ(macos::parse_default_browser_output("/Applications/Safari.app"), std::nullopt);
  EXPECT_EQ(macos::open_args("https://x.test/", macos::parse_default_browser_output("\ncom.google.chrome")),
            Strings{"https://x.test/"}) << "no application path, no new instance";
  EXPECT_EQ(macos::parse_default_browser_output("/A\xFF.app\ncom.brave.Browser")->app_path, "/A\xEF\xBF\xBD.app");
  EXPECT_EQ(macos::pbpaste_environment(),
            (std::vector<std::pair<std::string, std::string>>{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}}));
}

TEST(ExternalLinksMacos, ToolOutcomes) {
  using macos::ToolRun;
  const struct {
    ToolRun run;
    std::string open, paste;  // the answer text: error, "ok", or the clipboard text
  } cases[] = {
      {{std::string("No such file or directory"), 0, ""}, "Failed to open URL: No such file or directory", "No such file or directory"},
      {{std::nullopt, 1, ""}, "URL opener exited with status 1", "clipboard read failed"},
      {{std::nullopt, 0, ""}, "ok", ""},
      {{std::nullopt, 0, " two\nlines "}, "ok", " two\nlines "},
      {{std::nullopt, 0, "\xC3\x28"}, "ok", "clipboard text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto opened = macos::open_outcome(c.run);
    EXPECT_EQ(opened.ok() ? std::string("ok") : opened.error(), c.open);
    auto pasted = macos::pbpaste_outcome(c.run);
    EXPECT_EQ(pasted.ok() ? *pasted : pasted.error(), c.paste);
  }
}

}  // namespace
}  // namespace tarn::desktop
