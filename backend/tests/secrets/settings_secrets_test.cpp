// Slack, Discord and webhook addresses kept in the Secret Service, not in the stored settings:
// what the stored document holds, and what happens without a Secret Service or with one that
// cannot answer for a while.
#include "secrets/settings_secrets.hpp"

#include <gtest/gtest.h>

namespace tarn::backend {
namespace {

using nlohmann::json;

// A Secret Service that can be switched off, counting what is saved.
class SwitchableStore final : public SecretStore {
 public:
  bool on = true;
  int puts = 0;
  MemorySecretStore kept;
  StoreState state() override { return {on, on ? "on" : "No Secret Service is running."}; }
  std::optional<std::string> get(const std::string& key) override { return on ? kept.get(key) : std::nullopt; }
  Result<void> put(const std::string& key, const std::string& value) override {
    if (!on) return fail("No Secret Service is running.");
    ++puts;
    return kept.put(key, value);
  }
  Result<void> erase(const std::string& key) override { return on ? kept.erase(key) : Result<void>(fail("off")); }
};

const std::string kSlack = "https://hooks.slack.com/services/T000/B000/XXXXSECRET";
const std::string kHook = "https://receiver.example/hook/abc123secret";

json settings_with(const std::string& slack, const std::string& hook) {
  return json{{"budget_limit", 50},
              {"warning_notifications",
               {{"slack_webhook_url", slack},
                {"webhook_url", hook},
                {"telegram_chat_id", "@ops"},
                {"channels", {{"slack", {{"enabled", true}, {"recipient", slack}}}, {"telegram", {{"recipient", "@ops"}}}}}}}};
}

TEST(SettingsSecrets, AddressesGoToTheKeyringAndComeBackFromIt) {
  SwitchableStore store;
  SettingsSecrets s(store);
  const json doc = settings_with(kSlack, kHook);
  auto sealed = s.seal(Mode::live, doc);
  ASSERT_TRUE(sealed) << sealed.error();
  const std::string text = sealed->dump();
  EXPECT_EQ(text.find("hooks.slack.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("receiver.example"), std::string::npos) << text;
  EXPECT_NE(text.find("@ops"), std::string::npos) << "recipients that are not credentials stay";
  EXPECT_EQ((*sealed)["warning_notifications"]["channels"]["slack"]["recipient"], "");
  EXPECT_EQ((*sealed)["sealed_addresses"].size(), 3u);
  EXPECT_EQ(store.puts, 3);

  SettingsSecrets reopened(store);
  EXPECT_EQ(reopened.open(Mode::live, *sealed), doc);
  EXPECT_FALSE(reopened.holds_clear(Mode::live));
  // An unrelated save asks the keyring nothing.
  json next = doc;
  next["budget_limit"] = 60;
  ASSERT_TRUE(reopened.seal(Mode::live, next));
  EXPECT_EQ(store.puts, 3);
  // A cleared address leaves the keyring too.
  next["warning_notifications"]["webhook_url"] = "";
  auto cleared = reopened.seal(Mode::live, next);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE((*cleared)["sealed_addresses"].contains("/warning_notifications/webhook_url"));
  EXPECT_EQ(store.kept.get("settings.live:/warning_notifications/webhook_url"), std::nullopt);
  // The modes keep their own.
  EXPECT_EQ(store.kept.get("settings.sandbox:/warning_notifications/slack_webhook_url"), std::nullopt);
}

TEST(SettingsSecrets, WithoutAKeyringANewAddressIsRefusedAndAnOlderDatabasesAddressKept) {
  SwitchableStore store;
  store.on = false;
  SettingsSecrets s(store);
  // An older database: the address in the clear keeps working and every other save goes on.
  const json legacy = settings_with(kSlack, "");
  EXPECT_EQ(s.open(Mode::live, legacy), legacy);
  EXPECT_TRUE(s.holds_clear(Mode::live));
  json other = legacy;
  other["budget_limit"] = 70;
  auto kept = s.seal(Mode::live, other);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["warning_notifications"]["slack_webhook_url"], kSlack);
  // A new one is never written in the clear.
  auto refused = s.seal(Mode::live, settings_with(kSlack, kHook));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("desktop keyring"), std::string::npos);
  // With a keyring the old address moves.
  store.on = true;
  auto moved = s.seal(Mode::live, other);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->dump().find("hooks.slack.com"), std::string::npos);
  EXPECT_FALSE(s.holds_clear(Mode::live));
}

TEST(SettingsSecrets, AnAddressTheKeyringCannotGiveYetIsNeverDroppedByASave) {
  SwitchableStore store;
  json sealed;
  {
    SettingsSecrets first(store);
    sealed = *first.seal(Mode::live, settings_with(kSlack, ""));
  }
  store.on = false;  // the keyring is locked at the next start
  SettingsSecrets s(store, std::chrono::seconds(0));
  json doc = s.open(Mode::live, sealed);
  EXPECT_EQ(doc["warning_notifications"]["slack_webhook_url"], "");
  doc["budget_limit"] = 80;
  auto saved = s.seal(Mode::live, doc);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE((*saved)["sealed_addresses"].contains("/warning_notifications/slack_webhook_url"));
  store.on = true;
  s.refill(Mode::live, doc);
  EXPECT_EQ(doc["warning_notifications"]["slack_webhook_url"], kSlack);
  EXPECT_EQ(doc["warning_notifications"]["channels"]["slack"]["recipient"], kSlack);
}

}  // namespace
}  // namespace tarn::backend
