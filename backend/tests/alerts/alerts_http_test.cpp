// The alert endpoints as the pages and the shell reach them: through the real backend's guards,
// with the providers replaced by a local fake and no Secret Service in the session.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "../blackbox/backend_process.hpp"
#include "fakes.hpp"
#include "system/clock.hpp"
#include "storage/schema.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend::testing {
namespace {

using nlohmann::json;

struct Backend {
  TempDir dir;
  alerts::testing::FakeEndpoint fake;
  std::unique_ptr<BackendProcess> process;
  explicit Backend(double spent_usd = 0) {
    if (spent_usd > 0) {
      // A request recorded a second ago, in the month the budget watch then reads.
      wait_for_room_in_the_utc_day();
      Database db(dir.db());
      migrate(db);
      UsageRow r;
      r.time_ms = now_ms() - 1000;
      r.provider = "openai";
      r.model = "gpt-4o";
      r.input_tokens = 1000;
      r.cost_usd = spent_usd;
      r.status = 200;
      r.endpoint = "/proxy/openai/v1/chat/completions";
      insert_usage_rows(db, {r});
    }
    LaunchOptions o = with_token();
    o.env["TARN_TELEGRAM_API_BASE"] = fake.base();
    o.env["TARN_TELEGRAM_BOT_TOKEN"] = "9:env-token";
    process = BackendProcess::start(dir.db(), o);
  }
  json call(const std::string& method, const std::string& path, const json& body = nullptr, const char* mode = "live",
            int* status = nullptr) {
    auto c = process->client();
    httplib::Headers h{{"X-Tarn-Mode", mode}};
    httplib::Result r = method == "GET" ? c.Get(path, h)
                        : method == "DELETE" ? c.Delete(path, h)
                                             : c.Post(path, h, body.is_null() ? "" : body.dump(), "application/json");
    if (!r) return nullptr;
    if (status) *status = r->status;
    return json::parse(r->body, nullptr, false);
  }
};

TEST(AlertsHttp, ATelegramTestWithItsReceiptThroughTheRealBackend) {
  Backend b;
  ASSERT_TRUE(b.process);
  int status = 0;
  b.call("POST", "/settings",
         json{{"warning_notifications", {{"master_enabled", true}, {"channels", {{"telegram", {{"enabled", true}, {"recipient", " 4242 "}}}}}}}},
         "live", &status);
  ASSERT_EQ(status, 200);
  json st = b.call("GET", "/notifications/status");
  EXPECT_EQ(st["channels"]["telegram"]["ready"], true) << st.dump();
  EXPECT_EQ(st["channels"]["email"]["prerequisite"], "destination_missing");

  b.call("POST", "/notifications/test", json{{"mode", "live"}, {"channel", "telegram"}}, "sandbox", &status);
  EXPECT_EQ(status, 403);
  const json sent = b.call("POST", "/notifications/test", json{{"mode", "live"}, {"channel", "telegram"}}, "live", &status);
  ASSERT_EQ(status, 200) << sent.dump();
  EXPECT_EQ(sent["deliveries"]["telegram"]["status"], "provider_accepted");
  const auto seen = b.fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/bot9:env-token/sendMessage");
  EXPECT_EQ(json::parse(seen[0].body)["chat_id"], "4242");
  std::smatch m;
  const std::string text = json::parse(seen[0].body)["text"];
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Receipt code: ([0-9]{6})")));
  const json ok = b.call("POST", "/notifications/verify_receipt", json{{"channel", "telegram"}, {"code", m[1].str()}}, "live", &status);
  EXPECT_EQ(status, 200) << ok.dump();
  EXPECT_TRUE(b.call("GET", "/notifications/status")["last_user_confirmations"].contains("telegram"));

  // Without a Secret Service nothing is saved, and the environment's token is never shown.
  const json secrets = b.call("GET", "/notifications/secrets");
  EXPECT_EQ(secrets["store"]["available"], false);
  EXPECT_EQ(secrets["secrets"]["telegram_bot_token"]["source"], "environment");
  EXPECT_EQ(secrets.dump().find("env-token"), std::string::npos);
  b.call("POST", "/notifications/secrets/telegram_bot_token", json{{"value", "1:abc"}}, "live", &status);
  EXPECT_EQ(status, 503);
  b.call("POST", "/vault/credentials", json{{"provider", "openai"}, {"secret", "sk-abcdefgh1234"}}, "live", &status);
  EXPECT_EQ(status, 503);

  // The token guard stands in front of every one of them.
  auto anon = b.process->client(false);
  for (const char* path : {"/notifications/status", "/alerts/native", "/intelligence/runway", "/vault/credentials"}) {
    auto r = anon.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path;
  }
  EXPECT_EQ(b.call("GET", "/intelligence/runway?source=live&source=frontier")["requested_sources"], json({"api", "frontier"}));
  EXPECT_EQ(b.call("GET", "/intelligence/runway?source=bogus", nullptr, "live", &status).contains("detail"), true);
  EXPECT_EQ(status, 400);
}

TEST(AlertsHttp, TheProxysRefusalsBecomeOneNativeAlert) {
  Backend b;
  ASSERT_TRUE(b.process);
  int status = 0;
  const json s = b.call("GET", "/settings");
  b.call("POST", "/settings",
         json{{"budget_enforcement_enabled", true}, {"budget_limit", 0.01}, {"warning_limit", 0.01},
              {"expected_limits_revision", s["limits_revision"]}},
         "live", &status);
  ASSERT_EQ(status, 200);
  auto proxy = b.process->client(false);
  for (int i = 0; i < 4; ++i) {
    auto r = proxy.Post("/proxy/openai/v1/chat/completions", R"({"model":"gpt-4o","messages":[],"max_tokens":100000})",
                        "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  const json alerts = b.call("GET", "/alerts/native?after=0");
  ASSERT_EQ(alerts["events"].size(), 1u) << alerts.dump();
  EXPECT_EQ(alerts["events"][0]["source"], "proxy_refusal");
  // Nothing was spent yet: each call alone would have crossed the limit, which is not reached.
  EXPECT_EQ(alerts["events"][0]["kind"], "request_blocked");
  EXPECT_EQ(alerts["events"][0]["title"], "Tarn: request blocked");
  EXPECT_EQ(b.call("GET", "/alerts/native?after=1")["events"].size(), 0u);
  EXPECT_EQ(b.call("GET", "/alerts/native?after=0", nullptr, "sandbox")["events"].size(), 0u);  // demo modes raise none
}

TEST(AlertsHttp, ACrossedWarningIsRaisedWithNoPageAsking) {
  Backend b(5.0);
  ASSERT_TRUE(b.process);
  int status = 0;
  const json s = b.call("GET", "/settings");
  b.call("POST", "/settings",
         json{{"budget_enforcement_enabled", true}, {"budget_limit", 100}, {"warning_limit", 4},
              {"expected_limits_revision", s["limits_revision"]}},
         "live", &status);
  ASSERT_EQ(status, 200);
  json alerts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    alerts = b.call("GET", "/alerts/native?after=0");
    if (!alerts["events"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(alerts["events"].size(), 1u) << alerts.dump();
  EXPECT_EQ(alerts["events"][0]["source"], "budget_state");
  EXPECT_EQ(alerts["events"][0]["title"], "Tarn: spend warning");
  EXPECT_NE(alerts["events"][0]["body"].get<std::string>().find("Measured spend $5.00 vs warning threshold $4.00."), std::string::npos);
  // The pages are told the same decision, under the same key.
  const json current = b.call("GET", "/alerts/current");
  ASSERT_EQ(current["alerts"].size(), 1u) << current.dump();
  EXPECT_EQ(current["alerts"][0]["key"], alerts["events"][0]["key"]);
  EXPECT_EQ(current["alerts"][0]["message"], "Current Tarn month spend is at $5.00 of $100.00. Warning at $4.00.");
  EXPECT_EQ(current["spend"], 5.0);
  EXPECT_EQ(b.call("GET", "/alerts/current", nullptr, "showcase")["alerts"], json::array()) << "demo modes raise none";
}

}  // namespace
}  // namespace tarn::backend::testing
