#include <gtest/gtest.h>

#include "security/request_guard.hpp"

namespace tarn::backend {
namespace {

TEST(RequestGuard, TokenMustMatchExactly) {
  const std::string t(64, 'a');
  EXPECT_TRUE(token_matches(t, t));
  EXPECT_FALSE(token_matches(t, std::string(63, 'a')));
  EXPECT_FALSE(token_matches(t, std::string(63, 'a') + "b"));
  EXPECT_FALSE(token_matches(t, ""));
  EXPECT_FALSE(token_matches("", ""));  // no token configured: nothing matches
}

TEST(RequestGuard, HostMustBeLoopbackWithOurPort) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8123", true}, {"localhost:8123", true}, {"LOCALHOST:8123", true}, {"[::1]:8123", true},
      {"127.0.0.1:8124", false}, {"127.0.0.1", false},     {"evil.example:8123", false}, {"127.0.0.2:8123", false},
      {"", false},               {"localhost.evil:8123", false}, {"127.0.0.1:8123x", false}, {"::1:8123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, 8123), c.ok) << c.host;
}

TEST(RequestGuard, OriginsAreTheAppAndConfiguredOnes) {
  const auto dev = parse_origin_list(" http://127.0.0.1:5173 ,*, http://x/path,,https://dev.local:4443");
  EXPECT_EQ(dev, (std::vector<std::string>{"http://127.0.0.1:5173", "https://dev.local:4443"}));
  EXPECT_TRUE(origin_allowed("tarn://localhost", {}));
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:5173", dev));
  EXPECT_FALSE(origin_allowed("http://127.0.0.1:5174", dev));
  EXPECT_FALSE(origin_allowed("null", dev));
  EXPECT_FALSE(origin_allowed("TARN://localhost", {}));
}

// Only the extension's paths and the status-line push skip the token, and the extension's
// origin reaches nothing else (nor do the app's pages reach the extension's paths).
TEST(RequestGuard, ExemptPathsAreExactlyTheExtensionAndTheStatusLine) {
  EXPECT_TRUE(skips_local_token("/extension/pair"));
  EXPECT_TRUE(skips_local_token("/agents/claude-code/statusline"));
  for (const char* p : {"/extension", "/extensions/x", "/agents/usage", "/agents/claude-code/statusline/x", "/x/extension/a"})
    EXPECT_FALSE(skips_local_token(p)) << p;
  const std::string ext(kExtensionOrigin);
  EXPECT_TRUE(origin_permitted("/extension/ingest", ext, {}));
  EXPECT_FALSE(origin_permitted("/extension/ingest", "tarn://localhost", {}));
  EXPECT_FALSE(origin_permitted("/settings", ext, {}));
  EXPECT_FALSE(origin_permitted("/agents/claude-code/statusline", ext, {}));
  EXPECT_TRUE(origin_permitted("/settings", "tarn://localhost", {}));
}

}  // namespace
}  // namespace tarn::backend
