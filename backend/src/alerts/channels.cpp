#include "alerts/channels.hpp"

#include <ctime>
#include <regex>

#include "codec/digest.hpp"
#include "codec/encoding.hpp"
#include "net/address_policy.hpp"
#include "stats/cycle.hpp"

namespace tarn::backend::alerts {

using nlohmann::json;

const char* const kChannelIds[10] = {"email", "sms", "whatsapp", "telegram", "http_webhook",
                                     "web_push", "pushover", "ntfy", "slack", "discord"};

const SecretKeyInfo kSecretKeys[4] = {
    {"telegram_bot_token", "TARN_TELEGRAM_BOT_TOKEN", true, false},
    {"pushover_app_token", "TARN_PUSHOVER_APP_TOKEN", true, false},
    {"ntfy_auth_token", "TARN_NTFY_AUTH_TOKEN", true, true},
    {"ntfy_server_url", "TARN_NTFY_SERVER_URL", false, true},
};

namespace {

struct FlatKeys {
  const char* id;
  const char* name;
  const char* enabled;
  const char* destination;  // nullptr for web push
};

const FlatKeys kFlat[10] = {
    {"email", "Email", "email_enabled", "email_address"},
    {"sms", "SMS", "sms_enabled", "sms_number"},
    {"whatsapp", "WhatsApp", "whatsapp_enabled", "whatsapp_recipient"},
    {"telegram", "Telegram", "telegram_enabled", "telegram_chat_id"},
    {"http_webhook", "Webhook", "webhook_enabled", "webhook_url"},
    {"web_push", "Push", "web_push_enabled", nullptr},
    {"pushover", "Pushover", "pushover_enabled", "pushover_user_key"},
    {"ntfy", "ntfy", "ntfy_enabled", "ntfy_topic"},
    {"slack", "Slack", "slack_enabled", "slack_webhook_url"},
    {"discord", "Discord", "discord_enabled", "discord_webhook_url"},
};

const char* const kSeverities[3] = {"warning", "limit", "enforcement"};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool web_url_ok(const std::string& url) {
  if (url.size() > 2048 || has_control(url) || url.find(' ') != std::string::npos) return false;
  const std::string scheme = url_scheme(url);
  const std::string host = url_host(url);
  if (host.empty() || !net::literal_refusal(host).empty()) return false;
  return scheme == "https" || (scheme == "http" && is_loopback_host(host));
}

bool ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string text_of(const Message& m) {
  std::string t = m.body;
  if (!m.receipt_code.empty())
    t += "\nReceipt code: " + m.receipt_code + " \xE2\x80\x94 enter it in Tarn \xE2\x86\x92 Alerts to confirm you saw this.";
  return t;
}

std::string destination_e164(const std::string& r) {
  static const std::regex e164(R"(\+[1-9][0-9]{6,14})");
  return std::regex_match(r, e164) ? r : "";
}

std::string whatsapp_number(const std::string& r) {
  std::string n = r.rfind("whatsapp:", 0) == 0 ? r.substr(9) : r;
  return destination_e164(n);
}

bool valid_recipient(const std::string& channel, const std::string& r) {
  if (has_control(r) || r.size() > 2048) return false;
  if (channel == "email") return std::regex_match(r, std::regex(R"([^@\s<>,;"]{1,64}@[A-Za-z0-9.-]{1,253}\.[A-Za-z]{2,63})"));
  if (channel == "sms") return !destination_e164(r).empty();
  if (channel == "whatsapp") return !whatsapp_number(r).empty();
  if (channel == "telegram") return std::regex_match(r, std::regex(R"(-?[0-9]{1,20}|@[A-Za-z0-9_]{4,32})"));
  if (channel == "pushover") return std::regex_match(r, std::regex(R"([A-Za-z0-9]{30})"));
  if (channel == "ntfy") return std::regex_match(r, std::regex(R"([A-Za-z0-9_-]{1,64})"));
  return true;
}

}  // namespace

bool usable_web_url(const std::string& url) { return web_url_ok(url); }

std::string channel_name(const std::string& id) {
  for (const auto& f : kFlat)
    if (id == f.id) return f.name;
  return id;
}

bool known_channel(const std::string& id) {
  for (const auto& f : kFlat)
    if (id == f.id) return true;
  return false;
}

bool ChannelConfig::receives(const std::string& severity) const {
  for (const auto& s : severities)
    if (s == severity) return true;
  return false;
}

const SecretKeyInfo* secret_key_info(const std::string& key) {
  for (const auto& k : kSecretKeys)
    if (key == k.key) return &k;
  return nullptr;
}

AlertSettings normalise_alert_settings(const json& wn_in) {
  const json wn = wn_in.is_object() ? wn_in : json::object();
  AlertSettings s;
  if (wn.contains("master_enabled") && wn["master_enabled"].is_boolean()) s.master_enabled = wn["master_enabled"].get<bool>();
  if (wn.contains("content") && wn["content"].is_object()) {
    const json& c = wn["content"];
    auto flag = [&c](const char* k, bool& out) {
      if (c.contains(k) && c[k].is_boolean()) out = c[k].get<bool>();
    };
    flag("include_amount", s.content.include_amount);
    flag("include_scope", s.content.include_scope);
    flag("include_reset", s.content.include_reset);
    flag("include_link", s.content.include_link);
    flag("privacy_mode", s.content.privacy_mode);
  }
  const json channels = wn.contains("channels") && wn["channels"].is_object() ? wn["channels"] : json::object();
  for (const auto& f : kFlat) {
    ChannelConfig c;
    const json entry = channels.contains(f.id) && channels[f.id].is_object() ? channels[f.id] : json::object();
    if (entry.contains("enabled") && entry["enabled"].is_boolean()) c.enabled = entry["enabled"].get<bool>();
    else if (wn.contains(f.enabled) && wn[f.enabled].is_boolean()) c.enabled = wn[f.enabled].get<bool>();
    if (f.destination) {
      if (entry.contains("recipient") && entry["recipient"].is_string()) c.recipient = entry["recipient"].get<std::string>();
      else if (wn.contains(f.destination) && wn[f.destination].is_string()) c.recipient = wn[f.destination].get<std::string>();
      c.recipient = trim(c.recipient);
    }
    if (entry.contains("severities") && entry["severities"].is_array()) {
      for (const char* sev : kSeverities)
        for (const auto& v : entry["severities"])
          if (v.is_string() && v.get<std::string>() == sev) {
            c.severities.emplace_back(sev);
            break;
          }
    } else {
      c.severities = {"warning", "limit", "enforcement"};
    }
    s.channels[f.id] = std::move(c);
  }
  return s;
}

SenderEnv sender_env_from(const std::function<const char*(const char*)>& getenv) {
  SenderEnv e;
  auto set = [&getenv](const char* name, std::string& out) {
    if (const char* v = getenv(name); v && *v) out = v;
  };
  set("TARN_TELEGRAM_API_BASE", e.telegram_base);
  set("TARN_PUSHOVER_API_BASE", e.pushover_base);
  set("TARN_TWILIO_API_BASE", e.twilio_base);
  set("TARN_SMTP_URL", e.smtp_url);
  set("TARN_SMTP_USERNAME", e.smtp_username);
  set("TARN_SMTP_PASSWORD", e.smtp_password);
  set("TARN_SMTP_FROM", e.smtp_from);
  set("TARN_TWILIO_ACCOUNT_SID", e.twilio_sid);
  set("TARN_TWILIO_AUTH_TOKEN", e.twilio_token);
  set("TARN_TWILIO_FROM_NUMBER", e.twilio_from);
  set("TARN_TWILIO_WHATSAPP_FROM", e.twilio_whatsapp_from);
  set("TARN_WEBHOOK_SECRET", e.webhook_secret);
  set("TARN_WEB_PUSH_VAPID_PUBLIC_KEY", e.vapid_public_key);
  set("TARN_WEB_PUSH_VAPID_PRIVATE_KEY", e.vapid_private_key);
  set("TARN_WEB_PUSH_SUBJECT", e.vapid_subject);
  set("TARN_NOTIFY_CA_BUNDLE", e.transport.ca_bundle);
  for (const auto& k : kSecretKeys)
    if (const char* v = getenv(k.env); v && *v) e.secret_env[k.key] = v;
  return e;
}

std::string missing_prerequisite(const std::string& channel, const std::string& recipient, const SenderEnv& env,
                                 const SecretLookup& secret) {
  if (channel != "web_push" && recipient.empty()) return "destination_missing";
  // Slack's and Discord's webhook addresses are secrets: https only, also to this machine.
  if (channel == "slack" || channel == "discord")
    return web_url_ok(recipient) && url_scheme(recipient) == "https" ? "" : "webhook_url_invalid";
  if (channel == "http_webhook") return web_url_ok(recipient) ? "" : "webhook_url_invalid";
  if (!valid_recipient(channel, recipient)) return "destination_invalid";
  if (channel == "email") {
    const std::string scheme = url_scheme(env.smtp_url);
    if ((scheme != "smtp" && scheme != "smtps") || env.smtp_from.empty()) return "smtp_unavailable";
    return "";
  }
  if (channel == "telegram") return secret("telegram_bot_token") ? "" : "bot_token_unavailable";
  if (channel == "pushover") return secret("pushover_app_token") ? "" : "app_token_unavailable";
  if (channel == "ntfy") {
    const std::string server = secret("ntfy_server_url").value_or(env.ntfy_default_server);
    return web_url_ok(server) ? "" : "server_unavailable";
  }
  if (channel == "sms" || channel == "whatsapp") {
    const std::string& from = channel == "sms" ? env.twilio_from : env.twilio_whatsapp_from;
    return env.twilio_sid.empty() || env.twilio_token.empty() || from.empty() ? "twilio_unavailable" : "";
  }
  if (channel == "web_push") return env.vapid_public_key.empty() || env.vapid_private_key.empty() ? "vapid_unavailable" : "";
  return "";
}

std::string url_encode(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
    }
  }
  return out;
}

std::string iso_time(std::int64_t ms) { return iso_utc(ms); }

json webhook_payload(const Message& m, const AlertContent& content) {
  json p{{"schema", "tarn.alert"}, {"version", 1},         {"event_key", m.event_key},
         {"event_type", m.event_type}, {"severity", m.severity}, {"mode", m.mode},
         {"title", m.title},           {"message", text_of(m)},   {"occurred_at", iso_time(m.occurred_ms)}};
  const json& md = m.metadata;
  if (content.include_amount && !content.privacy_mode) {
    if (md.contains("spend_usd")) p["spend_usd"] = md["spend_usd"];
    if (m.severity == "warning" && md.contains("warning_limit_usd")) p["threshold_usd"] = md["warning_limit_usd"];
    else if (md.contains("budget_limit_usd")) p["limit_usd"] = md["budget_limit_usd"];
  }
  if (content.include_scope && !content.privacy_mode && md.contains("scope")) p["scope"] = md["scope"];
  if (content.include_reset && md.contains("projected_reset")) p["projected_reset"] = md["projected_reset"];
  if (content.include_link) p["link_hint"] = "Open Tarn \xE2\x86\x92 Alerts for delivery truth and controls.";
  if (!m.receipt_code.empty()) p["receipt_code"] = m.receipt_code;
  return p;
}

std::string webhook_signature(const std::string& secret, const std::string& timestamp, const std::string& body) {
  return "sha256=" + codec::hex_lower(codec::hmac_sha256(secret, timestamp + "." + body));
}

Result<OutboundRequest> build_request(const std::string& channel, const std::string& recipient, const Message& m,
                                      const AlertContent& content, const SenderEnv& env, const SecretLookup& secret) {
  if (std::string missing = missing_prerequisite(channel, recipient, env, secret); !missing.empty()) return fail(missing);
  OutboundRequest r;
  const std::string text = text_of(m);
  if (channel == "telegram") {
    r.url = env.telegram_base + "/bot" + *secret("telegram_bot_token") + "/sendMessage";
    r.headers = {"Content-Type: application/json"};
    r.body = json{{"chat_id", recipient}, {"text", m.title + "\n" + text}, {"disable_web_page_preview", true}}.dump();
  } else if (channel == "ntfy") {
    std::string server = secret("ntfy_server_url").value_or(env.ntfy_default_server);
    while (!server.empty() && server.back() == '/') server.pop_back();
    r.url = server + "/";
    r.headers = {"Content-Type: application/json"};
    if (auto token = secret("ntfy_auth_token")) r.headers.push_back("Authorization: Bearer " + *token);
    const int priority = m.severity == "warning" ? 4 : m.severity.empty() || m.severity == "test" ? 3 : 5;
    r.body = json{{"topic", recipient}, {"title", m.title}, {"message", text}, {"priority", priority},
                  {"tags", json::array({m.severity == "warning" ? "warning" : "rotating_light"})}}
                 .dump();
  } else if (channel == "pushover") {
    r.url = env.pushover_base + "/1/messages.json";
    r.headers = {"Content-Type: application/x-www-form-urlencoded"};
    const int priority = m.severity == "limit" || m.severity == "enforcement" ? 1 : 0;
    r.body = "token=" + url_encode(*secret("pushover_app_token")) + "&user=" + url_encode(recipient) +
             "&title=" + url_encode(m.title) + "&message=" + url_encode(text) + "&priority=" + std::to_string(priority);
  } else if (channel == "slack") {
    r.url = recipient;
    r.headers = {"Content-Type: application/json"};
    r.body = json{{"text", "*" + m.title + "*\n" + text}}.dump();
  } else if (channel == "discord") {
    r.url = recipient;
    r.headers = {"Content-Type: application/json"};
    std::string content_text = "**" + m.title + "**\n" + text;
    if (content_text.size() > 1900) content_text.resize(1900);
    r.body = json{{"content", content_text}, {"allowed_mentions", {{"parse", json::array()}}}}.dump();
  } else if (channel == "http_webhook") {
    r.url = recipient;
    r.headers = {"Content-Type: application/json"};
    r.body = webhook_payload(m, content).dump();
    if (!env.webhook_secret.empty()) {
      const std::string ts = std::to_string(m.occurred_ms / 1000);
      r.headers.push_back("X-Tarn-Timestamp: " + ts);
      r.headers.push_back("X-Tarn-Signature: " + webhook_signature(env.webhook_secret, ts, r.body));
    }
  } else if (channel == "sms" || channel == "whatsapp") {
    r.url = env.twilio_base + "/2010-04-01/Accounts/" + url_encode(env.twilio_sid) + "/Messages.json";
    r.headers = {"Content-Type: application/x-www-form-urlencoded"};
    r.basic_auth = env.twilio_sid + ":" + env.twilio_token;
    const std::string to = channel == "sms" ? recipient : "whatsapp:" + whatsapp_number(recipient);
    const std::string from = channel == "sms" ? env.twilio_from
                             : env.twilio_whatsapp_from.rfind("whatsapp:", 0) == 0 ? env.twilio_whatsapp_from
                                                                                   : "whatsapp:" + env.twilio_whatsapp_from;
    r.body = "To=" + url_encode(to) + "&From=" + url_encode(from) + "&Body=" + url_encode(m.title + "\n" + text);
  } else {
    return fail("not an HTTP channel: " + channel);
  }
  return r;
}

MailMessage build_mail(const std::string& recipient, const Message& m, const SenderEnv& env, const std::string& message_id) {
  MailMessage mail;
  mail.url = env.smtp_url;
  mail.username = env.smtp_username;
  mail.password = env.smtp_password;
  mail.from = env.smtp_from;
  mail.to = recipient;
  mail.require_tls = !(url_scheme(env.smtp_url) == "smtp" && is_loopback_host(url_host(env.smtp_url)));
  const std::string subject = ascii(m.title) ? m.title : "=?UTF-8?B?" + codec::base64(m.title) + "?=";
  std::time_t t = static_cast<std::time_t>(m.occurred_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string body = text_of(m);
  // Bare line feeds become CRLF; a lone "." line would end the DATA section early.
  std::string crlf;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '\n') {
      std::string line = body.substr(line_start, i - line_start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '.') line.insert(0, ".");
      crlf += line + "\r\n";
      line_start = i + 1;
    }
  }
  mail.payload = "Date: " + std::string(date) + "\r\nFrom: Tarn-Monitor <" + env.smtp_from + ">\r\nTo: <" + recipient +
                 ">\r\nSubject: " + subject + "\r\nMessage-ID: <" + message_id + "@tarn-monitor.local>\r\n" +
                 "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + crlf;
  return mail;
}

Verdict judge(const std::string& channel, const OutboundResult& r) {
  const std::string name = channel_name(channel);
  Verdict v;
  if (!r.transport_ok) {
    v.retryable = true;
    v.detail = name + " could not be reached: " + r.error;
    return v;
  }
  if (channel == "email") {
    v.accepted = r.status >= 200 && r.status < 300;
    v.detail = v.accepted ? "The mail server accepted the message for delivery \xE2\x80\x94 delivery is not proven until you see it."
                          : "The mail server refused the message (" + std::to_string(r.status) + ").";
    return v;
  }
  const json body = json::parse(r.body, nullptr, false);
  bool ok = r.status >= 200 && r.status < 300;
  std::string reason;
  if (channel == "telegram") {
    ok = ok && body.is_object() && body.value("ok", false);
    if (body.is_object() && body.contains("description") && body["description"].is_string()) reason = body["description"];
  } else if (channel == "pushover") {
    ok = ok && body.is_object() && body.contains("status") && body["status"] == 1;
    if (body.is_object() && body.contains("errors") && body["errors"].is_array() && !body["errors"].empty() &&
        body["errors"][0].is_string())
      reason = body["errors"][0];
  } else if ((channel == "sms" || channel == "whatsapp") && body.is_object() && body.contains("message") &&
             body["message"].is_string()) {
    reason = body["message"];
  }
  v.accepted = ok;
  v.retryable = !ok && (r.status == 429 || r.status >= 500);
  if (reason.size() > 200) reason.resize(200);
  v.detail = ok ? name + " accepted the request \xE2\x80\x94 delivery is not proven until you see it."
                : name + " refused the request (HTTP " + std::to_string(r.status) + (reason.empty() ? "" : ": " + reason) + ").";
  return v;
}

}  // namespace tarn::backend::alerts
