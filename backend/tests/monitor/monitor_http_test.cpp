// The extension's paths through the real backend: which origins and credentials reach them,
// and what "/background/status" reports once a page was seen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../blackbox/backend_process.hpp"

namespace tarn::backend::testing {
namespace {

using nlohmann::json;

const std::string kExtension = "chrome-extension://fdjkdbhmcagcbhgbcdpojbeaceabnjdl";

TEST(MonitorHttp, ExtensionOriginReachesOnlyTheExtensionPathsWithThePairingSecret) {
  TempDir dir;
  auto backend = BackendProcess::start(dir.db(), with_token());
  ASSERT_TRUE(backend);
  auto page = backend->client();
  auto ext = backend->client(false);

  auto status = page.Get("/background/status");
  ASSERT_TRUE(status);
  EXPECT_FALSE(json::parse(status->body).contains("context_gauge"));

  auto pairing = page.Post("/monitor/pairing", "", "application/json");
  ASSERT_TRUE(pairing);
  ASSERT_EQ(pairing->status, 200);
  const std::string secret = json::parse(pairing->body)["secret"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_FALSE(json::parse(page.Get("/monitor/pairing")->body).contains("secret")) << "the secret is shown once";

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::string origin;
    std::string pairing;
    bool token;
    int status;
  };
  const Case cases[] = {
      {"paired extension", "GET", "/extension/hello", kExtension, secret, false, 200},
      {"no Origin (a local tool)", "GET", "/extension/hello", "", secret, false, 200},
      {"wrong secret", "GET", "/extension/hello", kExtension, "00", false, 401},
      {"a web page with the secret", "GET", "/extension/hello", "https://evil.example", secret, false, 403},
      {"the app's own origin", "GET", "/extension/hello", "tarn://localhost", secret, true, 403},
      {"extension on a page path", "GET", "/settings", kExtension, secret, true, 403},
      {"another extension", "GET", "/extension/hello", "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh", secret,
       false, 403},
  };
  for (const Case& c : cases) {
    httplib::Headers h;
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    if (!c.pairing.empty()) h.emplace("X-Tarn-Pairing", c.pairing);
    if (c.token) h.emplace("X-Tarn-Local-Token", kToken);
    auto r = ext.Get(c.path, h);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }

  const json report{{"page_id", "chatgpt-tab1"}, {"provider", "chatgpt"},
                    {"url", "https://chat.example/g/g-p-0123456789abcdef0123-my-app/c/abcdef12"},
                    {"title", "Plan"}, {"focused", true}, {"visible", true},
                    {"context", {{"estimated_tokens", 1200}, {"source", "visible_transcript"}}}};
  auto posted = ext.Post("/extension/pages", httplib::Headers{{"Origin", kExtension}, {"X-Tarn-Pairing", secret}},
                         report.dump(), "application/json");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200) << posted->body;

  const json s = json::parse(page.Get("/background/status")->body);
  EXPECT_EQ(s["context_gauge"]["mode"], "live");
  EXPECT_EQ(s["context_gauge"]["monitored_page"]["state"], "SELECTED");
  EXPECT_EQ(s["context_gauge"]["monitored_page"]["path_head"], "/g/g-p-0123456789abcdef0123-my-app");
  EXPECT_EQ(s["frontier"]["context_pressure"]["estimated_tokens"], 1200);
  EXPECT_EQ(s["frontier"]["runtime_diagnostics"]["heartbeat_freshness"], "current");
  auto sandbox = page.Get("/background/status", httplib::Headers{{"X-Tarn-Mode", "sandbox"}});
  EXPECT_FALSE(json::parse(sandbox->body).contains("context_gauge"));

  // The pairing survives a restart of the backend (only its hash is kept).
  backend.reset();
  backend = BackendProcess::start(dir.db(), with_token());
  ASSERT_TRUE(backend);
  auto again = backend->client(false).Get("/extension/hello", httplib::Headers{{"X-Tarn-Pairing", secret}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace tarn::backend::testing
