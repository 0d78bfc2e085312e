// Dispatch cooldowns and de-duplication, demo quarantine, receipt codes, sender secrets.
#include "center_fixture.hpp"
#include "alerts/notification_routes.hpp"
#include "codec/digest.hpp"

namespace tarn::backend::alerts::testing {
namespace {

json warning(const std::string& key = "live:budget:warning:global:10:8:notifications") {
  return json{{"mode", "live"},         {"event_key", key},
              {"event_type", "global_budget_warning"}, {"severity", "warning"},
              {"title", "Tarn: spend warning"},       {"message", "API spend crossed your warning threshold this cycle."},
              {"source_class", "api_verified"},        {"metric_scope", "global_budget"},
              {"channels", {"telegram", "http_webhook"}}, {"cooldown_minutes", 360},
              {"metadata", {{"spend_usd", "8.50"}, {"spend_partial", false}, {"budget_limit_usd", "10.00"}, {"warning_limit_usd", "8.00"}}}};
}

// Sends, tests and the chat-id lookup wait on messaging services; they are served apart from
// the pages' workers, the rest of the routes are not.
TEST_F(CenterTest, RoutesThatWaitOnAServiceAreMarkedSlow) {
  RouteTable routes;
  add_notification_routes(routes, *center);
  for (const auto& e : routes.entries()) {
    const bool waits = e.pattern == "/notifications/dispatch" || e.pattern == "/notifications/test" ||
                       e.pattern == "/notifications/telegram/detect_chat_id";
    EXPECT_EQ(e.lane == RouteTable::Lane::slow, waits) << e.method << " " << e.pattern;
  }
}

TEST_F(CenterTest, AnAlertIsSentOncePerCooldownWindowPerChannel) {
  channel("telegram", "123456");
  channel("http_webhook", fake.base() + "/hook", json{"limit"});  // does not take warnings
  Reply r = center->dispatch(Mode::live, warning());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["deliveries"]["telegram"]["status"], "provider_accepted");
  EXPECT_EQ(r.body["deliveries"]["http_webhook"]["status"], "skipped_unrouted");
  EXPECT_FALSE(r.body["deliveries"].contains("slack"));  // not enabled: not a delivery at all
  EXPECT_EQ(fake.seen().size(), 1u);

  clock += 359 * 60'000LL;
  r = center->dispatch(Mode::live, warning());
  EXPECT_EQ(r.body["deliveries"]["telegram"]["status"], "skipped_cooldown");
  EXPECT_EQ(fake.seen().size(), 1u);
  const json st = center->status(Mode::live);
  ASSERT_EQ(st["active_cooldowns"].size(), 1u);
  EXPECT_EQ(st["active_cooldowns"][0]["label"], "global_budget_warning (1m)");
  EXPECT_EQ(st["channels"]["telegram"]["last_cooldown"]["outcome"], "skipped_cooldown");

  // Another alert key is another alert.
  EXPECT_EQ(center->dispatch(Mode::live, warning("live:budget:warning:global:20:8:notifications")).status, 200);
  EXPECT_EQ(fake.seen().size(), 2u);

  // The window survives a restart of the backend, then ends.
  make();
  EXPECT_EQ(center->dispatch(Mode::live, warning()).body["deliveries"]["telegram"]["status"], "skipped_cooldown");
  clock += 2 * 60'000LL;
  EXPECT_EQ(center->dispatch(Mode::live, warning()).body["deliveries"]["telegram"]["status"], "provider_accepted");
  EXPECT_EQ(fake.seen().size(), 3u);
}

TEST_F(CenterTest, EnabledChannelsTheDashboardNeverListsStillGetTheAlert) {
  auto tls = trusted_https_fake();
  channel("telegram", "123456");
  channel("slack", tls->base("https") + "/slack");
  channel("discord", tls->base("https") + "/discord", json{"limit"});
  const Reply r = center->dispatch(Mode::live, warning());  // lists telegram and the webhook only
  EXPECT_EQ(r.body["deliveries"]["slack"]["status"], "provider_accepted");
  EXPECT_EQ(r.body["deliveries"]["discord"]["status"], "skipped_unrouted");
  EXPECT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(tls->seen().size(), 1u);
}

TEST_F(CenterTest, AFailedSendStartsNoCooldownAndIsReportedAsFailed) {
  channel("telegram", "123456");
  fake.answer(500, "{}");
  fake.answer(500, "{}");
  Reply r = center->dispatch(Mode::live, warning());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["deliveries"]["telegram"]["status"], "failed");
  r = center->dispatch(Mode::live, warning());  // the page's retry on the next change goes out
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(fake.seen().size(), 3u);
}

TEST_F(CenterTest, NothingLeavesTheDeviceOutsideLiveModeOrWithAlertsOff) {
  channel("telegram", "123456");
  for (Mode m : {Mode::sandbox, Mode::showcase}) {
    EXPECT_EQ(center->dispatch(m, warning()).status, 403);
    EXPECT_EQ(center->test(m, json{{"channel", "telegram"}}).status, 403);
    EXPECT_EQ(center->detect_telegram_chat_id(m).status, 403);
  }
  json body = warning();
  body["mode"] = "sandbox";
  EXPECT_EQ(center->dispatch(Mode::live, body).status, 403);
  settings["live"]["warning_notifications"]["master_enabled"] = false;
  EXPECT_EQ(center->dispatch(Mode::live, warning()).status, 409);
  EXPECT_EQ(center->test(Mode::live, json{{"channel", "telegram"}}).status, 409);
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(CenterTest, MalformedDispatchesAreRefused) {
  channel("telegram", "123456");
  json cases[] = {json::object(), warning(), warning(), warning(), warning(), warning()};
  cases[1]["severity"] = "critical";
  cases[2]["channels"] = {"telegram", "carrier-pigeon"};
  cases[3]["cooldown_minutes"] = 0;
  cases[4]["title"] = 5;
  cases[5]["event_key"] = "";
  for (const auto& c : cases) EXPECT_EQ(center->dispatch(Mode::live, c).status, 400) << c.dump();
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(CenterTest, ReceiptCodesProveThatSomeoneSawTheLatestTest) {
  channel("telegram", "123456");
  const auto verify = [this](const std::string& code) {
    return center->verify_receipt(Mode::live, json{{"channel", "telegram"}, {"code", code}});
  };
  EXPECT_EQ(verify("123456").body["reason"], "no_pending_test");
  ASSERT_EQ(center->test(Mode::live, json{{"channel", "telegram"}}).status, 200);
  const std::string code = code_in(json::parse(fake.seen().back().body)["text"]);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(center->test(Mode::live, json{{"channel", "telegram"}}).status, 429);  // tests are spaced
  channel("pushover", "short");
  EXPECT_EQ(center->test(Mode::live, json{{"channel", "pushover"}}).status, 409);
  channel("pushover", std::string(30, 'p'));
  EXPECT_EQ(center->test(Mode::live, json{{"channel", "pushover"}}).status, 200);  // fixed, sent at once
  const std::string wrong = code == "000000" ? "111111" : "000000";
  Reply r = verify(wrong);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["reason"], "code_mismatch");
  EXPECT_EQ(verify("12345").status, 400);
  r = verify(code.substr(0, 3) + " " + code.substr(3));  // other characters are dropped
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["verified"], true);
  EXPECT_EQ(center->status(Mode::live)["last_user_confirmations"]["telegram"], clock);
  EXPECT_EQ(verify(code).body["reason"], "no_pending_test");  // used once
  EXPECT_EQ(center->verify_receipt(Mode::sandbox, json{{"channel", "telegram"}, {"code", code}}).status, 403);

  // Five wrong guesses spend the code.
  clock += 60'000;
  ASSERT_EQ(center->test(Mode::live, json{{"channel", "telegram"}}).status, 200);
  const std::string next = code_in(json::parse(fake.seen().back().body)["text"]);
  const std::string bad = next == "999999" ? "888888" : "999999";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(bad).body["reason"], "code_mismatch");
  EXPECT_EQ(verify(next).body["reason"], "no_pending_test");
}

TEST_F(CenterTest, SenderSecretsAreSavedAndShownOnlyAsFingerprints) {
  Reply r = center->save_secret(Mode::live, "telegram_bot_token", json{{"value", " 77:saved-token \n"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(secrets.get("notifications/telegram_bot_token"), "77:saved-token");
  json view = center->secrets_view();
  EXPECT_EQ(view["secrets"]["telegram_bot_token"]["source"], "saved");
  EXPECT_EQ(view["secrets"]["telegram_bot_token"]["fingerprint"], secret_fingerprint("telegram_bot_token", "77:saved-token"));
  EXPECT_FALSE(view["secrets"]["telegram_bot_token"].contains("value"));
  EXPECT_EQ(view.dump().find("saved-token"), std::string::npos);
  EXPECT_EQ(view.dump().find("bot-token-xyz"), std::string::npos);  // nor the environment's

  channel("telegram", "123456");
  ASSERT_EQ(center->test(Mode::live, json{{"channel", "telegram"}}).status, 200);
  EXPECT_EQ(fake.seen().back().path, "/bot77:saved-token/sendMessage");  // saved wins over the environment

  r = center->clear_secret(Mode::live, "telegram_bot_token");
  EXPECT_EQ(r.body["environment_fallback"], true);
  EXPECT_EQ(center->secrets_view()["secrets"]["telegram_bot_token"]["source"], "environment");

  EXPECT_EQ(center->save_secret(Mode::live, "ntfy_server_url", json{{"value", "https://ntfy.example.org"}}).status, 200);
  EXPECT_EQ(center->secrets_view()["secrets"]["ntfy_server_url"]["value"], "https://ntfy.example.org");
  EXPECT_EQ(center->save_secret(Mode::live, "ntfy_server_url", json{{"value", "http://ntfy.example.org"}}).status, 400);
  EXPECT_EQ(center->save_secret(Mode::live, "unknown_key", json{{"value", "x"}}).status, 404);
  EXPECT_EQ(center->save_secret(Mode::sandbox, "pushover_app_token", json{{"value", "abc"}}).status, 403);
  EXPECT_EQ(center->save_secret(Mode::live, "pushover_app_token", json{{"value", "  "}}).status, 400);
  EXPECT_EQ(secrets.get("notifications/pushover_app_token"), std::nullopt);
}

TEST_F(CenterTest, TelegramChatIdsAreReadFromTheBotsRecentMessages) {
  fake.answer(200, R"({"ok":true,"result":[
    {"update_id":1,"message":{"chat":{"id":111,"type":"private","first_name":"Ada","last_name":"L"}}},
    {"update_id":2,"message":{"chat":{"id":111,"type":"private","first_name":"Ada"}}},
    {"update_id":3,"channel_post":{"chat":{"id":-1002,"type":"channel","title":"Ops"}}},
    {"update_id":4,"message":{"chat":{"id":"not-a-number"}}}]})");
  const Reply r = center->detect_telegram_chat_id(Mode::live);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(fake.seen().back().path, "/bot42:bot-token-xyz/getUpdates");
  EXPECT_EQ(r.body["candidates"], json::parse(R"([{"chat_id":"111","label":"Ada L","type":"private"},
                                                  {"chat_id":"-1002","label":"Ops","type":"channel"}])"));
}

TEST_F(CenterTest, WebPushSubscriptionsAreCheckedAndKept) {
  const std::string p256dh = "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
  const std::string auth = "BTBZMqHH6r4Tts7J_aSIgg";
  json sub{{"subscription", {{"endpoint", "https://push.example.net/send/abc"}, {"keys", {{"p256dh", p256dh}, {"auth", auth}}}}},
           {"ua", "test"}};
  Reply r = center->web_push_subscribe(Mode::live, sub);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["endpoint_fingerprint"], codec::sha256_hex("https://push.example.net/send/abc").substr(0, 12));
  EXPECT_EQ(center->web_push_subscribe(Mode::live, sub).body["subscriptions"], 1);  // same endpoint once
  EXPECT_EQ(center->status(Mode::live)["web_push"]["subscriptions"], 1);
  json bad[] = {sub, sub, sub, sub};
  bad[0]["subscription"]["endpoint"] = "http://push.example.net/x";
  bad[1]["subscription"]["keys"]["p256dh"] = auth;
  bad[2]["subscription"]["keys"]["auth"] = "AAAA";
  bad[3]["subscription"]["endpoint"] = "https://169.254.169.254/push/x";  // where cloud metadata answers
  for (const auto& b : bad) EXPECT_EQ(center->web_push_subscribe(Mode::live, b).status, 400) << b.dump();
  EXPECT_EQ(center->web_push_subscribe(Mode::sandbox, sub).status, 403);
  r = center->web_push_unsubscribe(Mode::live, json{{"endpoint", "https://push.example.net/send/abc"}});
  EXPECT_EQ(r.body["removed"], true);
  EXPECT_EQ(center->status(Mode::live)["web_push"]["subscriptions"], 0);
}

TEST_F(CenterTest, WebPushSubscriptionsAreKeptInTheKeyringOnly) {
  const json sub{{"subscription",
                  {{"endpoint", "https://push.example.net/send/secret-endpoint"},
                   {"keys", {{"p256dh", "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"},
                             {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}}};
  ASSERT_EQ(center->web_push_subscribe(Mode::live, sub).status, 200);
  const std::string stored = docs->get("notifications/web_push/subscriptions").value_or("");
  EXPECT_EQ(stored.find("secret-endpoint"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("BTBZ"), std::string::npos) << stored;
  EXPECT_NE(secrets.get("notifications/web_push_subscriptions").value_or("").find("secret-endpoint"), std::string::npos);
  make();  // a restart reads them back
  EXPECT_EQ(center->status(Mode::live)["web_push"]["subscriptions"], 1);

  // Without a Secret Service a subscription is refused, never written down in the clear.
  struct NoService final : SecretStore {
    StoreState state() override { return {false, "none"}; }
    std::optional<std::string> get(const std::string&) override { return std::nullopt; }
    Result<void> put(const std::string&, const std::string&) override { return fail("No Secret Service is running."); }
    Result<void> erase(const std::string&) override { return fail("No Secret Service is running."); }
  } none;
  docs->erase("notifications/web_push/subscriptions");
  CenterDeps d;
  d.settings = [this](Mode m) { return settings.value(std::string(to_string(m)), json::object()); };
  d.docs = docs.get();
  d.secrets = &none;
  d.env = env;
  d.now_ms = [this] { return clock; };
  NotificationCenter without(std::move(d));
  const Reply r = without.web_push_subscribe(Mode::live, sub);
  EXPECT_EQ(r.status, 503) << r.body.dump();
  EXPECT_FALSE(docs->get("notifications/web_push/subscriptions").has_value());
}

}  // namespace
}  // namespace tarn::backend::alerts::testing
