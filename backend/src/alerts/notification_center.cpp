#include "alerts/notification_center.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "codec/digest.hpp"
#include "codec/encoding.hpp"
#include "secrets/vault_routes.hpp"
#include "security/pin_hash.hpp"

namespace tarn::backend::alerts {

using nlohmann::json;

namespace {

constexpr std::int64_t kReceiptLifetimeMs = 24LL * 3600 * 1000;
constexpr std::int64_t kTestSpacingMs = 10'000;
constexpr int kReceiptTries = 5;
constexpr std::size_t kAttemptHistory = 50;
constexpr std::int64_t kSecretCacheMs = 30'000;

const char* const kLiveOnly = "Outbound alerts are live-mode only; demo modes never send anything outside this device.";

Reply error(int status, const std::string& detail, json extra = json::object()) {
  extra["detail"] = detail;
  if (!extra.contains("ok")) extra["ok"] = false;
  return Reply{status, extra};
}

std::optional<std::string> string_member(const json& body, const char* key, std::size_t max, bool required,
                                         std::string& problem) {
  if (!body.contains(key) || body[key].is_null()) {
    if (required) problem = std::string(key) + " is required";
    return std::nullopt;
  }
  if (!body[key].is_string() || body[key].get<std::string>().size() > max) {
    problem = std::string(key) + " must be a string of at most " + std::to_string(max) + " characters";
    return std::nullopt;
  }
  return body[key].get<std::string>();
}

bool body_mode_live(const json& body) {
  return !body.contains("mode") || (body["mode"].is_string() && body["mode"].get<std::string>() == "live");
}

std::string prerequisite_detail(const std::string& channel, const std::string& code) {
  const std::string name = channel_name(channel);
  if (code == "destination_missing") return name + " has no destination configured.";
  if (code == "destination_invalid") return name + " destination is not valid for this channel.";
  if (code == "smtp_unavailable") return "No mail server is configured for the backend (TARN_SMTP_URL and TARN_SMTP_FROM).";
  if (code == "bot_token_unavailable") return "No Telegram bot token is saved or set in the backend environment.";
  if (code == "app_token_unavailable") return "No Pushover app token is saved or set in the backend environment.";
  if (code == "server_unavailable") return "The ntfy server address is not a usable https address.";
  if (code == "webhook_url_invalid")
    return channel == "http_webhook" ? name + " address must be https (plain http only to this machine)."
                                     : name + " webhook address must be https.";
  if (code == "twilio_unavailable") return name + " needs the backend's Twilio account, token and sender number.";
  if (code == "vapid_unavailable") return "Web push needs the backend's VAPID keys.";
  return name + " is not ready.";
}

std::string random_message_id() { return random_hex(12); }

int default_cooldown_minutes(const std::string& severity) { return severity == "warning" ? 360 : 120; }

std::vector<std::string> requested_channels(const json& body, std::string& problem) {
  std::vector<std::string> out;
  if (!body.contains("channels") || body["channels"].is_null()) {
    for (const char* id : kChannelIds) out.emplace_back(id);
    return out;
  }
  if (!body["channels"].is_array() || body["channels"].size() > 10) {
    problem = "channels must be a list of channel ids";
    return out;
  }
  for (const auto& c : body["channels"]) {
    if (!c.is_string() || !known_channel(c.get<std::string>())) {
      problem = "channels holds an unknown channel id";
      return {};
    }
    if (std::find(out.begin(), out.end(), c.get<std::string>()) == out.end()) out.push_back(c.get<std::string>());
  }
  // The dashboard's lists never name these three, yet a user who enabled them expects the
  // alert there too; they still have to be enabled and take the alert's category.
  for (const char* id : {"web_push", "slack", "discord"})
    if (std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  return out;
}

json delivery(const std::string& status, bool accepted, const std::string& detail) {
  return json{{"status", status}, {"ok", accepted}, {"provider_accepted", accepted}, {"delivered", nullptr}, {"detail", detail}};
}

}  // namespace

std::string receipt_code() {
  // Rejection sampling keeps the six digits uniform.
  for (;;) {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) continue;
    if (v >= 4294000000u) continue;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
    return buf;
  }
}

json NotificationCenter::Attempt::to_json() const {
  return json{{"at", ts},       {"channel", channel}, {"kind", kind},   {"event_key", event_key},
              {"event_type", event_type}, {"outcome", outcome}, {"detail", detail}};
}

NotificationCenter::NotificationCenter(CenterDeps deps)
    : d_(std::move(deps)), subscriptions_(d_.docs, d_.secrets, [this] { return d_.now_ms(); }) {
  if (!d_.now_ms) d_.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  cooldowns_ = d_.cooldowns;
  if (!cooldowns_) {
    own_cooldowns_ = std::make_unique<CooldownStore>(d_.docs, d_.now_ms);
    cooldowns_ = own_cooldowns_.get();
  }
}

void NotificationCenter::record(Attempt a) {
  std::lock_guard lock(mu_);
  last_attempt_[a.channel] = a;
  if (a.outcome == "provider_accepted") last_sent_[a.channel] = a;
  else if (a.outcome == "failed" || a.outcome == "not_ready") last_failure_[a.channel] = a;
  else if (a.outcome == "skipped_cooldown") last_cooldown_[a.channel] = a;
  attempts_.push_front(std::move(a));
  while (attempts_.size() > kAttemptHistory) attempts_.pop_back();
}

std::map<std::string, std::optional<std::string>> NotificationCenter::saved_secrets() {
  std::lock_guard lock(secrets_mu_);
  const std::int64_t now = d_.now_ms();
  if (secret_cache_ms_ >= 0 && now - secret_cache_ms_ < kSecretCacheMs) return secret_cache_;
  secret_cache_.clear();
  if (d_.secrets && d_.secrets->state().available)
    for (const auto& k : kSecretKeys) secret_cache_[k.key] = d_.secrets->get(std::string("notifications/") + k.key);
  secret_cache_ms_ = now;
  return secret_cache_;
}

std::optional<std::string> NotificationCenter::secret(const std::string& key) {
  auto saved = saved_secrets();
  if (auto it = saved.find(key); it != saved.end() && it->second) return it->second;
  if (auto it = d_.env.secret_env.find(key); it != d_.env.secret_env.end()) return it->second;
  return std::nullopt;
}

NotificationCenter::Outcome NotificationCenter::send(const std::string& channel, const std::string& recipient,
                                                     const Message& m, const AlertContent& content) {
  const SecretLookup lookup = [this](const std::string& k) { return secret(k); };
  if (channel == "web_push") {
    if (!d_.web_push) return {false, "Web push sending is not available in this build."};
    const json subs = subscriptions();
    if (subs.empty()) return {false, "No browser is subscribed to web push."};
    int accepted = 0;
    std::string last;
    for (const auto& s : subs) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        const OutboundResult r = d_.web_push(s, m);
        const bool ok = r.transport_ok && r.status >= 200 && r.status < 300;
        if (ok) {
          ++accepted;
          break;
        }
        last = r.transport_ok ? "the push service refused it (HTTP " + std::to_string(r.status) + ")" : r.error;
        if (r.transport_ok && r.status != 429 && r.status < 500) break;
        if (attempt == 0) std::this_thread::sleep_for(d_.retry_delay);
      }
    }
    if (accepted > 0)
      return {true, "The push service accepted " + std::to_string(accepted) + " of " + std::to_string(subs.size()) +
                        " subscriptions \xE2\x80\x94 a push being accepted is never display or read proof."};
    return {false, "Web push failed: " + last};
  }
  Verdict v;
  for (int attempt = 0; attempt < 2; ++attempt) {
    OutboundResult r;
    if (channel == "email") {
      r = d_.mail(build_mail(recipient, m, d_.env, random_message_id()), d_.env.transport);
    } else {
      auto req = build_request(channel, recipient, m, content, d_.env, lookup);
      if (!req) return {false, prerequisite_detail(channel, req.error())};
      r = d_.http(*req, d_.env.transport);
      // A token in the address must never reach an answer or a log.
      if (channel == "telegram")
        if (auto t = secret("telegram_bot_token"); t && !t->empty())
          for (std::size_t p; (p = r.error.find(*t)) != std::string::npos;) r.error.replace(p, t->size(), "[token]");
    }
    v = judge(channel, r);
    if (v.accepted || !v.retryable) break;
    if (attempt == 0) std::this_thread::sleep_for(d_.retry_delay);
  }
  return {v.accepted, v.detail};
}

Reply NotificationCenter::dispatch(Mode mode, const json& body) {
  if (mode != Mode::live || !body_mode_live(body)) return error(403, kLiveOnly);
  std::string problem;
  auto event_key = string_member(body, "event_key", 256, true, problem);
  auto event_type = string_member(body, "event_type", 64, true, problem);
  auto severity = string_member(body, "severity", 32, true, problem);
  auto title = string_member(body, "title", 500, true, problem);
  auto message = string_member(body, "message", 8000, true, problem);
  auto channels = requested_channels(body, problem);
  if (!problem.empty()) return error(400, problem);
  if (*severity != "warning" && *severity != "limit" && *severity != "enforcement")
    return error(400, "severity must be warning, limit or enforcement");
  if (event_key->empty()) return error(400, "event_key must not be empty");
  int cooldown = default_cooldown_minutes(*severity);
  if (body.contains("cooldown_minutes") && !body["cooldown_minutes"].is_null()) {
    if (!body["cooldown_minutes"].is_number() || body["cooldown_minutes"].get<double>() < 1 ||
        body["cooldown_minutes"].get<double>() > 10080)
      return error(400, "cooldown_minutes must be a number from 1 to 10080");
    cooldown = static_cast<int>(body["cooldown_minutes"].get<double>());
  }
  if (body.contains("metadata") && !body["metadata"].is_null() && !body["metadata"].is_object())
    return error(400, "metadata must be an object");

  const AlertSettings settings = normalise_alert_settings(d_.settings(Mode::live).value("warning_notifications", json::object()));
  if (!settings.master_enabled) return error(409, "Alerts are off \xE2\x80\x94 nothing is sent while the master switch is off.");

  Message m;
  m.title = *title;
  m.body = *message;
  m.event_key = *event_key;
  m.event_type = *event_type;
  m.severity = *severity;
  m.occurred_ms = d_.now_ms();
  if (body.contains("metadata") && body["metadata"].is_object()) m.metadata = body["metadata"];

  std::set<std::string> listed;
  if (body.contains("channels") && body["channels"].is_array())
    for (const auto& c : body["channels"]) listed.insert(c.get<std::string>());
  bool any_failed = false;
  json deliveries = deliver(m, channels, listed, cooldown, settings, any_failed);
  json out{{"ok", !any_failed}, {"event_key", *event_key}, {"cooldown_minutes", cooldown}, {"deliveries", deliveries}};
  if (deliveries.empty()) out["detail"] = "No enabled channel with a destination receives this alert; nothing was sent.";
  else if (any_failed) out["detail"] = "At least one channel failed; it is retried on the next change of the alert.";
  return Reply{any_failed ? 502 : 200, out};
}

json NotificationCenter::send_alert(const Message& m, const std::vector<std::string>& channels, int cooldown_minutes) {
  const AlertSettings settings = normalise_alert_settings(d_.settings(Mode::live).value("warning_notifications", json::object()));
  if (!settings.master_enabled) return json::object();
  bool any_failed = false;
  json deliveries = deliver(m, channels, {}, cooldown_minutes, settings, any_failed);
  for (auto& [ch, d] : deliveries.items()) d["destination"] = settings.channels.at(ch).recipient;
  return deliveries;
}

json NotificationCenter::deliver(const Message& m, const std::vector<std::string>& channels, const std::set<std::string>& listed,
                                 int cooldown, const AlertSettings& settings, bool& any_failed) {
  json deliveries = json::object();
  struct Pending {
    std::string channel, recipient, missing;
    Outcome outcome;
  };
  std::vector<Pending> pending;
  for (const auto& ch : channels) {
    const ChannelConfig& cfg = settings.channels.at(ch);
    const bool named = listed.count(ch) > 0;
    if (ch == "web_push" && !named && subscriptions().empty()) continue;  // nothing to push to
    if (!cfg.enabled) {
      if (named) deliveries[ch] = delivery("skipped_disabled", false, channel_name(ch) + " is not enabled.");
      continue;
    }
    if (ch != "web_push" && cfg.recipient.empty()) {
      if (named) deliveries[ch] = delivery("skipped_no_destination", false, channel_name(ch) + " has no destination.");
      continue;
    }
    if (!cfg.receives(m.severity)) {
      deliveries[ch] = delivery("skipped_unrouted", false, channel_name(ch) + " does not receive " + m.severity + " alerts.");
      continue;
    }
    const auto key = std::make_pair(m.event_key, ch);
    {
      std::lock_guard lock(mu_);
      if (!in_flight_.insert(key).second) {
        deliveries[ch] = delivery("skipped_in_flight", false, "The same alert is being sent right now.");
        continue;
      }
    }
    // Checked once the send is ours: a send that ends meanwhile starts its window before it
    // lets go of the channel.
    if (auto until = cooldowns_->until(m.event_key, ch)) {
      {
        std::lock_guard lock(mu_);
        in_flight_.erase(key);
      }
      json d = delivery("skipped_cooldown", false, "Already sent; in cooldown until the window ends.");
      d["cooldown_until"] = *until;
      deliveries[ch] = d;
      record({d_.now_ms(), ch, "dispatch", m.event_key, m.event_type, "skipped_cooldown", "cooldown active"});
      continue;
    }
    pending.push_back({ch, cfg.recipient,
                       missing_prerequisite(ch, cfg.recipient, d_.env, [this](const std::string& k) { return secret(k); }), {}});
  }
  // Channels are sent side by side, so a slow provider delays the answer by its own timeout
  // only, not by everyone's; each thread is joined before the answer.
  {
    std::vector<std::thread> senders;
    for (auto& p : pending) {
      if (!p.missing.empty()) {
        p.outcome = {false, prerequisite_detail(p.channel, p.missing)};
        continue;
      }
      senders.emplace_back([this, &p, &m, &settings] { p.outcome = send(p.channel, p.recipient, m, settings.content); });
    }
    for (auto& t : senders) t.join();
  }
  for (const auto& p : pending) {
    const std::string& ch = p.channel;
    const Outcome& o = p.outcome;
    if (o.accepted) cooldowns_->start(m.event_key, ch, cooldown * 60'000LL, m.event_type);
    {
      std::lock_guard lock(mu_);
      in_flight_.erase(std::make_pair(m.event_key, ch));
    }
    const std::string status = o.accepted ? "provider_accepted" : (p.missing.empty() ? "failed" : "not_ready");
    record({d_.now_ms(), ch, "dispatch", m.event_key, m.event_type, status, o.detail});
    any_failed = any_failed || !o.accepted;
    deliveries[ch] = delivery(status, o.accepted, o.detail);
  }
  return deliveries;
}

Reply NotificationCenter::test(Mode mode, const json& body) {
  std::string problem;
  auto channel = string_member(body, "channel", 32, false, problem);
  if (!problem.empty()) return error(400, problem);
  const std::string ch = channel.value_or("email");
  if (!known_channel(ch)) return error(400, "channel must be a known channel id");
  if (mode != Mode::live || !body_mode_live(body)) return error(403, channel_name(ch) + " delivery is blocked outside live mode.");
  const AlertSettings settings = normalise_alert_settings(d_.settings(Mode::live).value("warning_notifications", json::object()));
  if (!settings.master_enabled) return error(409, "Alerts are off \xE2\x80\x94 test sends are paused with the master switch.");
  const ChannelConfig& cfg = settings.channels.at(ch);
  const std::int64_t now = d_.now_ms();
  const std::string missing = missing_prerequisite(ch, cfg.recipient, d_.env, [this](const std::string& k) { return secret(k); });
  if (missing.empty()) {
    // Only sends are spaced: a test refused for its setup can be retried as soon as it is fixed.
    std::lock_guard lock(mu_);
    if (auto it = last_test_.find(ch); it != last_test_.end() && now - it->second < kTestSpacingMs)
      return error(429, "Wait a few seconds before sending another test.");
    last_test_[ch] = now;
  }
  Message m;
  m.title = "Tarn test: channel";
  m.body = "Test message from Tarn. Provider accepted \xE2\x80\x94 delivery not proven until you see this.";
  m.event_key = "provider_test:" + ch;
  m.event_type = "provider_test";
  m.severity = "test";
  m.occurred_ms = now;
  m.receipt_code = receipt_code();
  Outcome o;
  if (!missing.empty()) o = {false, prerequisite_detail(ch, missing)};
  else o = send(ch, cfg.recipient, m, settings.content);
  const std::string outcome = o.accepted ? "provider_accepted" : (missing.empty() ? "failed" : "not_ready");
  record({d_.now_ms(), ch, "test", m.event_key, m.event_type, outcome, o.detail});
  std::string detail = o.detail;
  if (o.accepted) {
    std::lock_guard lock(mu_);
    receipts_[ch] = Receipt{m.receipt_code, d_.now_ms(), 0};
    detail += " Enter the 6-digit code below to confirm.";
  }
  json out{{"ok", o.accepted}, {"channel", ch}, {"receipt_pending", o.accepted},
           {"deliveries", {{ch, delivery(outcome, o.accepted, detail)}}}, {"detail", detail}};
  if (!missing.empty()) out["prerequisite"] = missing;
  return Reply{o.accepted ? 200 : (missing.empty() ? 502 : 409), out};
}

Reply NotificationCenter::verify_receipt(Mode mode, const json& body) {
  if (mode != Mode::live) return error(403, "Receipt verification is live-mode only.");
  std::string problem;
  auto channel = string_member(body, "channel", 32, false, problem);
  auto code_raw = string_member(body, "code", 64, true, problem);
  if (!problem.empty()) return error(400, problem);
  const std::string ch = channel.value_or("email");
  if (!known_channel(ch)) return error(400, "channel must be a known channel id");
  std::string code;
  for (char c : *code_raw)
    if (c >= '0' && c <= '9') code.push_back(c);
  if (code.size() != 6) return error(400, "Enter the 6-digit code shown on your device.", json{{"reason", "invalid_code"}});
  std::lock_guard lock(mu_);
  const std::int64_t now = d_.now_ms();
  auto it = receipts_.find(ch);
  if (it == receipts_.end() || now - it->second.created_ms > kReceiptLifetimeMs) {
    if (it != receipts_.end()) receipts_.erase(it);
    return error(409, "Send a test first, then enter the code you receive.", json{{"reason", "no_pending_test"}});
  }
  if (CRYPTO_memcmp(code.data(), it->second.code.data(), 6) != 0) {
    // A handful of guesses, then the code is spent: a million codes must not be walked through.
    if (++it->second.wrong >= kReceiptTries) receipts_.erase(it);
    return error(422, "That code doesn't match the latest test. Check the message on your device.", json{{"reason", "code_mismatch"}});
  }
  receipts_.erase(it);
  confirmations_[ch] = now;
  return Reply{200, json{{"ok", true},
                         {"verified", true},
                         {"channel", ch},
                         {"confirmed_at", now},
                         {"detail", "Receipt confirmed \xE2\x80\x94 you verified you saw it on your device. Not provider delivery or read proof."}}};
}

json NotificationCenter::status(Mode mode) {
  const AlertSettings settings = normalise_alert_settings(d_.settings(mode).value("warning_notifications", json::object()));
  const SecretLookup lookup = [this](const std::string& k) { return secret(k); };
  const json subs = subscriptions();
  const auto cooldown_list = cooldowns_->active();
  std::lock_guard lock(mu_);
  const std::int64_t now = d_.now_ms();
  auto opt = [](const std::map<std::string, Attempt>& m, const std::string& ch) {
    auto it = m.find(ch);
    return it == m.end() ? json(nullptr) : it->second.to_json();
  };
  auto cooldowns_of = [&](const std::string* ch) {
    json arr = json::array();
    for (const auto& c : cooldown_list)
      if (c.until_ms > now && (!ch || c.channel == *ch))
        arr.push_back(json{{"event_key", c.key}, {"channel", c.channel}, {"event_type", c.event_type},
                           {"until", c.until_ms}, {"minutes_remaining", (c.until_ms - now + 59'999) / 60'000},
                           {"label", c.event_type + " (" + std::to_string((c.until_ms - now + 59'999) / 60'000) + "m)"}});
    return arr;
  };
  json channels = json::object();
  int ready_count = 0;
  for (const char* id : kChannelIds) {
    const std::string ch(id);
    const ChannelConfig& cfg = settings.channels.at(ch);
    const std::string missing = missing_prerequisite(ch, cfg.recipient, d_.env, lookup);
    const bool push_missing = ch == "web_push" && subs.empty();
    const bool ready = cfg.enabled && missing.empty() && !push_missing;
    ready_count += ready ? 1 : 0;
    json recent = json::array();
    for (const auto& a : attempts_)
      if (a.channel == ch && recent.size() < 5) recent.push_back(a.to_json());
    auto conf = confirmations_.find(ch);
    auto pending = receipts_.find(ch);
    channels[ch] = json{
        {"name", channel_name(ch)},
        {"enabled", cfg.enabled},
        {"destination_configured", ch == "web_push" ? json(!subs.empty()) : json(!cfg.recipient.empty())},
        {"severities", cfg.severities},
        {"ready", ready},
        {"state", !cfg.enabled ? "disabled" : ready ? "ready" : push_missing && missing.empty() ? "no_subscription" : missing},
        {"prerequisite", missing.empty() ? json(nullptr) : json(missing)},
        {"detail", ready ? channel_name(ch) + " is ready \xE2\x80\x94 delivery is not proven until you confirm a test."
                   : !cfg.enabled ? channel_name(ch) + " is disabled."
                   : push_missing && missing.empty() ? "No browser is subscribed to web push."
                                                     : prerequisite_detail(ch, missing)},
        {"last_attempt", opt(last_attempt_, ch)},
        {"last_sent", opt(last_sent_, ch)},
        {"last_failure", opt(last_failure_, ch)},
        {"last_cooldown", opt(last_cooldown_, ch)},
        {"active_cooldowns", cooldowns_of(&ch)},
        {"recent_attempts", recent},
        {"receipt_pending", pending != receipts_.end() && now - pending->second.created_ms <= kReceiptLifetimeMs},
        {"last_user_confirmation", conf == confirmations_.end() ? json(nullptr) : json(conf->second)}};
  }
  auto newest = [&](const std::map<std::string, Attempt>& m) {
    const Attempt* best = nullptr;
    for (const auto& [_, a] : m)
      if (!best || a.ts > best->ts) best = &a;
    return best ? best->to_json() : json(nullptr);
  };
  json recent = json::array();
  for (const auto& a : attempts_)
    if (recent.size() < 5) recent.push_back(a.to_json());
  json confirmations = json::object();
  for (const auto& [ch, t] : confirmations_) confirmations[ch] = t;
  const json wn = d_.settings(mode).value("warning_notifications", json::object());
  return json{{"mode", to_string(mode)},
              {"master_enabled", settings.master_enabled},
              {"in_app", wn.is_object() ? wn.value("in_app", true) : true},
              {"sending_available", true},
              {"outbound_allowed", mode == Mode::live},
              {"ready_channels", ready_count},
              {"dedupe_minutes", {{"warning", 360}, {"limit", 120}, {"enforcement", 120}}},
              {"channels", channels},
              {"last_attempt", newest(last_attempt_)},
              {"last_sent", newest(last_sent_)},
              {"last_failure", newest(last_failure_)},
              {"last_cooldown", newest(last_cooldown_)},
              {"active_cooldowns", cooldowns_of(nullptr)},
              {"recent_attempts", recent},
              {"last_user_confirmations", confirmations},
              {"web_push", {{"vapid_public_key", d_.env.vapid_public_key.empty() ? json(nullptr) : json(d_.env.vapid_public_key)},
                            {"configured", !d_.env.vapid_public_key.empty() && !d_.env.vapid_private_key.empty()},
                            {"sending_available", static_cast<bool>(d_.web_push)},
                            {"subscriptions", subs.size()}}}};
}

json NotificationCenter::secrets_view() {
  const StoreState st = d_.secrets ? d_.secrets->state() : StoreState{false, "No secret store."};
  auto saved = saved_secrets();
  json out{{"store", {{"available", st.available}, {"detail", st.detail}}}};
  json secrets = json::object();
  for (const auto& k : kSecretKeys) {
    const auto it = saved.find(k.key);
    const bool is_saved = it != saved.end() && it->second.has_value();
    const auto env = d_.env.secret_env.find(k.key);
    const bool in_env = env != d_.env.secret_env.end();
    std::optional<std::string> value = is_saved ? it->second : in_env ? std::optional<std::string>(env->second) : std::nullopt;
    json e{{"configured", value.has_value()},
           {"source", is_saved ? json("saved") : in_env ? json("environment") : json(nullptr)},
           {"secret", k.secret},
           {"optional", k.optional},
           {"env_var", k.env},
           {"environment_configured", in_env},
           {"fingerprint", value && k.secret ? json(secret_fingerprint(k.key, *value)) : json(nullptr)}};
    if (!k.secret) e["value"] = value ? json(*value) : json(nullptr);
    secrets[k.key] = e;
    out[k.key] = e;  // also at the top level, for readers that look a key up directly
  }
  out["secrets"] = secrets;
  return out;
}

Reply NotificationCenter::save_secret(Mode mode, const std::string& key, const json& body) {
  const SecretKeyInfo* info = secret_key_info(key);
  if (!info) return error(404, "Unknown sender secret.");
  if (mode != Mode::live) return error(403, "Sender setup is live-mode only \xE2\x80\x94 demo modes never touch real sender credentials.");
  if (!body.contains("value") || !body["value"].is_string()) return error(400, "value must be a string");
  auto value = clean_secret_value(body["value"].get<std::string>(), 4096);
  if (!value) return error(400, "Paste a value first (no spaces or control characters).");
  if (!info->secret && !usable_web_url(*value))
    return error(400, "The server address must be https (plain http only to this machine).");
  if (!d_.secrets) return error(503, "No secret store.");
  if (auto st = d_.secrets->state(); !st.available) return error(503, st.detail);
  if (auto r = d_.secrets->put(std::string("notifications/") + key, *value); !r) return error(503, r.error());
  {
    std::lock_guard lock(secrets_mu_);
    secret_cache_ms_ = -1;
  }
  return Reply{200, json{{"ok", true}, {"key", key}, {"configured", true}, {"source", "saved"},
                         {"fingerprint", info->secret ? json(secret_fingerprint(key, *value)) : json(nullptr)}}};
}

Reply NotificationCenter::clear_secret(Mode mode, const std::string& key) {
  const SecretKeyInfo* info = secret_key_info(key);
  if (!info) return error(404, "Unknown sender secret.");
  if (mode != Mode::live) return error(403, "Sender setup is live-mode only \xE2\x80\x94 demo modes never touch real sender credentials.");
  if (!d_.secrets) return error(503, "No secret store.");
  if (auto st = d_.secrets->state(); !st.available) return error(503, st.detail);
  if (auto r = d_.secrets->erase(std::string("notifications/") + key); !r) return error(503, r.error());
  {
    std::lock_guard lock(secrets_mu_);
    secret_cache_ms_ = -1;
  }
  const bool env = d_.env.secret_env.count(key) > 0;
  return Reply{200, json{{"ok", true}, {"key", key}, {"cleared", true}, {"environment_fallback", env},
                         {"source", env ? json("environment") : json(nullptr)}}};
}

Reply NotificationCenter::detect_telegram_chat_id(Mode mode) {
  if (mode != Mode::live) return error(403, "Chat id detection is live-mode only.");
  auto token = secret("telegram_bot_token");
  if (!token) return error(409, "No Telegram bot token is saved or set in the backend environment.");
  OutboundRequest req;
  req.method = "GET";
  req.url = d_.env.telegram_base + "/bot" + *token + "/getUpdates?limit=50";
  OutboundResult r = d_.http(req, d_.env.transport);
  for (std::size_t p; (p = r.error.find(*token)) != std::string::npos;) r.error.replace(p, token->size(), "[token]");
  if (!r.transport_ok) return error(502, "Telegram could not be reached: " + r.error);
  const json j = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object() || !j.value("ok", false) || !j.contains("result") || !j["result"].is_array())
    return error(502, "Telegram refused the request (HTTP " + std::to_string(r.status) + ").");
  json candidates = json::array();
  std::set<std::string> seen;
  for (const auto& u : j["result"]) {
    if (!u.is_object()) continue;
    for (const char* member : {"message", "channel_post", "edited_message", "my_chat_member"}) {
      if (!u.contains(member) || !u[member].is_object() || !u[member].contains("chat") || !u[member]["chat"].is_object()) continue;
      const json& chat = u[member]["chat"];
      if (!chat.contains("id") || !chat["id"].is_number_integer()) continue;
      const std::string id = std::to_string(chat["id"].get<std::int64_t>());
      if (!seen.insert(id).second) continue;
      std::string label;
      if (chat.contains("title") && chat["title"].is_string()) label = chat["title"];
      else if (chat.contains("username") && chat["username"].is_string()) label = "@" + chat["username"].get<std::string>();
      else {
        if (chat.contains("first_name") && chat["first_name"].is_string()) label = chat["first_name"];
        if (chat.contains("last_name") && chat["last_name"].is_string()) label += " " + chat["last_name"].get<std::string>();
      }
      candidates.push_back(json{{"chat_id", id}, {"label", label.empty() ? id : label}, {"type", chat.value("type", "private")}});
    }
  }
  return Reply{200, json{{"ok", true},
                         {"candidates", candidates},
                         {"detail", candidates.empty() ? "No chat id candidates found." : "Chat id candidates found."}}};
}

json NotificationCenter::subscriptions() { return subscriptions_.list(); }

}  // namespace tarn::backend::alerts

namespace tarn::backend::alerts {
namespace {

constexpr std::size_t kMaxSubscriptions = 20;

}  // namespace

Reply NotificationCenter::web_push_subscribe(Mode mode, const json& body) {
  if (mode != Mode::live) return error(403, "Web push subscriptions are live-mode only.");
  if (!body.contains("subscription") || !body["subscription"].is_object()) return error(400, "subscription must be an object");
  const json& sub = body["subscription"];
  if (!sub.contains("endpoint") || !sub["endpoint"].is_string() || url_scheme(sub["endpoint"].get<std::string>()) != "https" ||
      !usable_web_url(sub["endpoint"].get<std::string>()))
    return error(400, "subscription.endpoint must be an https address");
  if (!sub.contains("keys") || !sub["keys"].is_object() || !sub["keys"].contains("p256dh") || !sub["keys"]["p256dh"].is_string() ||
      !sub["keys"].contains("auth") || !sub["keys"]["auth"].is_string())
    return error(400, "subscription.keys must hold p256dh and auth");
  auto p256dh = codec::base64url_decode(sub["keys"]["p256dh"].get<std::string>());
  auto auth = codec::base64url_decode(sub["keys"]["auth"].get<std::string>());
  if (!p256dh || p256dh->size() != 65 || (*p256dh)[0] != '\x04') return error(400, "subscription.keys.p256dh must be an uncompressed P-256 point");
  if (!auth || auth->size() != 16) return error(400, "subscription.keys.auth must be 16 bytes");
  std::string ua;
  if (body.contains("ua") && body["ua"].is_string()) ua = body["ua"].get<std::string>().substr(0, 300);
  const std::string endpoint = sub["endpoint"];
  std::lock_guard lock(mu_);
  json list = subscriptions();
  json kept = json::array();
  for (const auto& s : list)
    if (s.value("endpoint", "") != endpoint) kept.push_back(s);
  if (kept.size() >= kMaxSubscriptions) return error(409, "At most 20 browsers can be subscribed; unsubscribe one first.");
  kept.push_back(json{{"endpoint", endpoint},
                      {"keys", {{"p256dh", sub["keys"]["p256dh"]}, {"auth", sub["keys"]["auth"]}}},
                      {"ua", ua},
                      {"created_at", d_.now_ms()}});
  if (auto saved = subscriptions_.replace(kept); !saved) return error(503, saved.error());
  return Reply{200, json{{"ok", true}, {"endpoint_fingerprint", codec::sha256_hex(endpoint).substr(0, 12)}, {"subscriptions", kept.size()}}};
}

Reply NotificationCenter::web_push_unsubscribe(Mode mode, const json& body) {
  if (mode != Mode::live) return error(403, "Web push subscriptions are live-mode only.");
  if (!body.contains("endpoint") || !body["endpoint"].is_string()) return error(400, "endpoint must be a string");
  const std::string endpoint = body["endpoint"];
  std::lock_guard lock(mu_);
  json list = subscriptions();
  json kept = json::array();
  for (const auto& s : list)
    if (s.value("endpoint", "") != endpoint) kept.push_back(s);
  const bool removed = kept.size() != list.size();
  if (removed)
    if (auto saved = subscriptions_.replace(kept); !saved) return error(503, saved.error());
  return Reply{200, json{{"ok", true}, {"removed", removed}, {"subscriptions", kept.size()}}};
}

}  // namespace tarn::backend::alerts
