#pragma once
// The outbound channels: their settings as the pages store them, what each needs before it can
// send, and the exact request each provider expects. Pure functions; the network is elsewhere.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/transport.hpp"
#include "base/result.hpp"

namespace tarn::backend::alerts {

// In the order the status lists them.
extern const char* const kChannelIds[10];
std::string channel_name(const std::string& id);  // "Email", "Webhook", ...
bool known_channel(const std::string& id);

struct ChannelConfig {
  bool enabled = false;
  std::string recipient;                 // trimmed; empty for web push
  std::vector<std::string> severities;   // subset of warning, limit, enforcement in that order
  bool receives(const std::string& severity) const;
};

struct AlertContent {
  bool include_amount = false, include_scope = false, include_reset = true, include_link = true, privacy_mode = false;
};

struct AlertSettings {
  bool master_enabled = true;
  AlertContent content;
  std::map<std::string, ChannelConfig> channels;  // every known id
};

// "warning_notifications" read the way the pages normalise it: the channel entry wins over the
// older flat keys, recipients trimmed, severities filtered to the three categories.
AlertSettings normalise_alert_settings(const nlohmann::json& warning_notifications);

// Where the senders go and the environment-only credentials. Base URLs come from the
// environment (tests point them at local fakes); nothing a page sends can change them.
struct SenderEnv {
  std::string telegram_base = "https://api.telegram.org";
  std::string pushover_base = "https://api.pushover.net";
  std::string twilio_base = "https://api.twilio.com";
  std::string ntfy_default_server = "https://ntfy.sh";
  std::string smtp_url, smtp_username, smtp_password, smtp_from;
  std::string twilio_sid, twilio_token, twilio_from, twilio_whatsapp_from;
  std::string webhook_secret;
  std::string vapid_public_key, vapid_private_key, vapid_subject = "mailto:alerts@localhost";
  // Sender secrets' environment fallbacks by key ("telegram_bot_token" -> value).
  std::map<std::string, std::string> secret_env;
  TransportOptions transport;
};

SenderEnv sender_env_from(const std::function<const char*(const char*)>& getenv);

// Sender secrets the pages may save, with their environment variable; "ntfy_server_url" is
// not secret.
struct SecretKeyInfo {
  const char* key;
  const char* env;
  bool secret;
  bool optional;
};
extern const SecretKeyInfo kSecretKeys[4];
const SecretKeyInfo* secret_key_info(const std::string& key);

// A saved value, else the environment's; nullopt when neither is set.
using SecretLookup = std::function<std::optional<std::string>(const std::string& key)>;

struct Message {
  std::string title;
  std::string body;         // short channels and rich channels get the same text here
  std::string event_key;
  std::string event_type;
  std::string severity;
  std::string mode = "live";
  std::int64_t occurred_ms = 0;
  nlohmann::json metadata = nlohmann::json::object();
  std::string receipt_code;  // test sends only
};

// "" when the channel can send to `recipient`; otherwise a code the Alerts view maps to its
// label: "destination_missing", "destination_invalid", "smtp_unavailable",
// "bot_token_unavailable", "app_token_unavailable", "server_unavailable",
// "webhook_url_invalid", "twilio_unavailable", "vapid_unavailable".
std::string missing_prerequisite(const std::string& channel, const std::string& recipient, const SenderEnv& env,
                                 const SecretLookup& secret);

// The HTTP request of an HTTP channel (every channel except email and web_push).
Result<OutboundRequest> build_request(const std::string& channel, const std::string& recipient, const Message& m,
                                      const AlertContent& content, const SenderEnv& env, const SecretLookup& secret);

// The complete e-mail (headers and body) for the SMTP relay.
MailMessage build_mail(const std::string& recipient, const Message& m, const SenderEnv& env, const std::string& message_id);

// Whether the provider accepted the request (acceptance, never delivery), with a detail that
// never contains a credential.
struct Verdict {
  bool accepted = false;
  bool retryable = false;
  std::string detail;
};
Verdict judge(const std::string& channel, const OutboundResult& r);

// The "tarn.alert" v1 document a webhook receives.
nlohmann::json webhook_payload(const Message& m, const AlertContent& content);
// "X-Tarn-Signature": "sha256=" + hex HMAC-SHA256(secret, timestamp + "." + body).
std::string webhook_signature(const std::string& secret, const std::string& timestamp, const std::string& body);

std::string iso_time(std::int64_t ms);
// https anywhere; plain http only to this machine (a development receiver).
bool usable_web_url(const std::string& url);
std::string url_encode(const std::string& s);

}  // namespace tarn::backend::alerts
