#include <gtest/gtest.h>

#include "scoped_locale.hpp"
#include "surfaces/navigation.hpp"

namespace tarn::surfaces {
namespace {

TEST(Navigation, OnlyTheAppsOwnPagesAreAppNavigation) {
  const struct {
    const char* url;
    bool dev_allowed, want;
  } cases[] = {
      {"tarn://localhost/index.html", false, true},
      {"tarn://localhost/limits?x=1#y", false, true},
      {"TARN://localhost/", false, true},
      {"tarn://LOCALHOST/", false, false},  // host comparison is exact
      {"tarn://evil/", false, false},
      {"tarn:/index.html", false, false},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"about:config", false, false},
      {"blob:tarn://localhost/8f1c", false, true},
      {"blob:blob:tarn://localhost/8f1c", false, false},
      {"blob:not a url", false, false},
      {"blob:https://example.com/1", false, false},
      {"https://example.com/path", false, false},
      {"https://localhost/", false, false},
      {"http://127.0.0.1:5173/", false, false},
      {"http://127.0.0.1:5173/halo.html", true, true},
      {"blob:http://127.0.0.1:5173/1", true, true},
      {"http://127.0.0.1:5174/", true, false},
      {"http://127.0.0.1:8000/", true, false},
      {"file:///etc/passwd", true, false},
      {"data:text/html,hi", true, false},
      {"mailto:a@b.c", true, false},
      {"javascript:alert(1)", true, false},
      {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_navigation(c.url, c.dev_allowed), c.want) << c.url;
}

TEST(Navigation, OriginsAreSerialisedWithoutPathAndDefaultPort) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://Example.com/a/b?q#f", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"http://user:pw@host:8080/x", "http://host:8080"},
      {"about:config", "null"},
      {"data:text/html,hi", "null"},
      {"file:///etc/passwd", "null"},
      {"tarn://evil/", "null"},
      {"blob:https://example.com/1", "https://example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

// The toolkit runs the desktop under its user's locale; in a Turkish one the C library keeps
// 'I' upper case, and URL schemes and hosts must fold all the same.
TEST(Navigation, SchemesAndHostsFoldAsAsciiUnderATurkishLocale) {
  testing::ScopedLocale turkish("tr_TR", "UTF-8");
  ASSERT_TRUE(turkish.active()) << turkish.error();
  const auto url = parse_url("FILE:///TMP/I");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "file");
  EXPECT_EQ(url_origin("HTTP://IMAGES.TARN.IO:8080/INDEX"), "http://images.tarn.io:8080");
}

TEST(Navigation, GuardRefusesAndLogsTheOrigin) {
  std::vector<std::string> lines;
  auto write = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_TRUE(allow_app_navigation("about:blank", write));
  EXPECT_FALSE(allow_app_navigation("https://example.com/secret/path", write));
  EXPECT_FALSE(allow_app_navigation("about:config", write));
  EXPECT_FALSE(allow_app_navigation("http://127.0.0.1:5173/", write));  // the guard never allows the dev server
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[tarn-desktop] blocked a webview navigation off the app: https://example.com\n",
                       "[tarn-desktop] blocked a webview navigation off the app: null\n",
                       "[tarn-desktop] blocked a webview navigation off the app: http://127.0.0.1:5173\n"}));
}

}  // namespace
}  // namespace tarn::surfaces
