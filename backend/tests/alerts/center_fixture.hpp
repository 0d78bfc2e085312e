#pragma once
#include <gtest/gtest.h>

#include <regex>

#include "../support/migrated_db.hpp"
#include "alerts/notification_center.hpp"
#include "fakes.hpp"

namespace tarn::backend::alerts::testing {

using nlohmann::json;

// A notification centre whose every provider is the local fake, on its own database.
class CenterTest : public backend::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    docs = std::make_unique<DocumentStore>(path_);
    settings["live"] = json{{"warning_notifications", json{{"master_enabled", true}, {"channels", json::object()}}}};
    env.telegram_base = fake.base();
    env.pushover_base = fake.base();
    env.twilio_base = fake.base();
    env.ntfy_default_server = fake.base();
    env.twilio_sid = "AC123";
    env.twilio_token = "twilio-secret";
    env.twilio_from = "+15550001111";
    env.twilio_whatsapp_from = "+15550002222";
    env.webhook_secret = "hook-secret";
    env.secret_env["telegram_bot_token"] = "42:bot-token-xyz";
    env.secret_env["pushover_app_token"] = "apptoken123";
    env.transport.timeout_ms = 5000;
    make();
  }
  void make(std::function<OutboundResult(const json&, const Message&)> web_push = {}) {
    CenterDeps d;
    d.web_push = std::move(web_push);
    d.settings = [this](Mode m) { return settings.value(std::string(to_string(m)), json::object()); };
    d.docs = docs.get();
    d.secrets = &secrets;
    d.env = env;
    d.now_ms = [this] { return clock; };
    d.retry_delay = std::chrono::milliseconds(10);
    d.cooldowns = shared_cooldowns;
    center = std::make_unique<NotificationCenter>(std::move(d));
  }
  void channel(const std::string& id, const std::string& recipient, json severities = nullptr) {
    json entry{{"enabled", true}, {"recipient", recipient}};
    if (!severities.is_null()) entry["severities"] = severities;
    settings["live"]["warning_notifications"]["channels"][id] = entry;
  }
  // A provider reached over https with a certificate the centre trusts (Slack and Discord
  // are never called in plain http).
  std::unique_ptr<FakeEndpoint> trusted_https_fake() {
    const auto cert = std::filesystem::path(dir_) / "https-cert.pem";
    const auto key = std::filesystem::path(dir_) / "https-key.pem";
    write_self_signed(cert, key);
    auto fake_tls = std::make_unique<FakeEndpoint>(cert.string(), key.string());
    env.transport.ca_bundle = cert.string();
    make();
    return fake_tls;
  }
  static std::string code_in(const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(R"(Receipt code: ([0-9]{6}))")) ? m[1].str() : "";
  }

  FakeEndpoint fake;
  json settings;
  SenderEnv env;
  MemorySecretStore secrets;
  std::unique_ptr<DocumentStore> docs;
  std::unique_ptr<NotificationCenter> center;
  std::int64_t clock = 1'800'000'000'000;
  CooldownStore* shared_cooldowns = nullptr;  // the desktop's alerts' store, when a test shares one
};

}  // namespace tarn::backend::alerts::testing
