#include "settings/settings_fields.hpp"

#include <array>
#include <cctype>
#include <string_view>

namespace tarn::backend {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 18> kKnown = {
    "budget_limit",         "warning_limit",       "budget_enforcement_enabled", "kill_switch_active",
    "background_monitoring", "enforced_limits_v1", "background_recording",       "warning_notifications",
    "provider_killswitches", "model_killswitches", "project_killswitches",       "projects",
    "ghost_handoff_prompt_template", "limits_revision", "expected_limits_revision", "pin",
    "settings_revisions",   "expected_revisions"};

bool flat_enabled_key(const std::string& k) { return k.size() > 8 && k.ends_with("_enabled"); }

bool flat_destination_key(const std::string& k) {
  for (std::string_view d : {"email_address", "sms_number", "whatsapp_recipient", "telegram_chat_id", "webhook_url",
                             "pushover_user_key", "ntfy_topic", "slack_webhook_url", "discord_webhook_url"})
    if (k == d) return true;
  return false;
}

std::optional<std::string> text_error(const std::string& where, const json& v) {
  if (!v.is_string()) return where + " must be a string";
  if (v.get_ref<const std::string&>().size() > kMaxSettingsTextBytes)
    return where + " is longer than " + std::to_string(kMaxSettingsTextBytes) + " bytes";
  return std::nullopt;
}

std::optional<std::string> warning_notifications_error(const json& wn) {
  const std::string at = "warning_notifications.";
  for (const auto& [k, v] : wn.items()) {
    if (k == "master_enabled" || k == "in_app" || flat_enabled_key(k)) {
      if (!v.is_boolean()) return at + k + " must be true or false";
    } else if (flat_destination_key(k)) {
      if (auto e = text_error(at + k, v)) return e;
    } else if (k == "content") {
      if (!v.is_object()) return at + "content must be an object";
      for (const auto& [ck, cv] : v.items())
        if (!cv.is_boolean()) return at + "content." + ck + " must be true or false";
    } else if (k == "channels") {
      if (!v.is_object()) return at + "channels must be an object";
      if (v.size() > 64) return at + "channels holds more than 64 entries";
      for (const auto& [id, c] : v.items()) {
        const std::string cat = at + "channels." + id;
        if (!c.is_object()) return cat + " must be an object";
        if (c.contains("enabled") && !c["enabled"].is_boolean()) return cat + ".enabled must be true or false";
        if (c.contains("recipient"))
          if (auto e = text_error(cat + ".recipient", c["recipient"])) return e;
        if (c.contains("severities")) {
          const json& s = c["severities"];
          if (!s.is_array()) return cat + ".severities must be a list";
          for (const auto& x : s)
            if (!x.is_string()) return cat + ".severities must list texts";
        }
      }
    } else if (v.is_string()) {
      if (auto e = text_error(at + k, v)) return e;
    }
  }
  return std::nullopt;
}

std::optional<std::string> switch_map_error(const std::string& key, const json& m) {
  if (m.size() > kMaxSettingsMapEntries)
    return key + " holds more than " + std::to_string(kMaxSettingsMapEntries) + " entries";
  for (const auto& [id, v] : m.items()) {
    if (id.empty() || id.size() > 256) return key + " entries need a name of 1 to 256 bytes";
    if (!v.is_boolean()) return key + "." + id + " must be true or false";
  }
  return std::nullopt;
}

std::optional<std::string> projects_error(const json& m) {
  if (m.size() > kMaxSettingsMapEntries) return "projects holds more than " + std::to_string(kMaxSettingsMapEntries) + " entries";
  for (const auto& [id, p] : m.items()) {
    const std::string at = "projects." + id;
    if (id.empty() || id.size() > 256) return std::string("projects entries need a name of 1 to 256 bytes");
    if (!p.is_object()) return at + " must be an object";
    for (const char* n : {"spent", "limit"})
      if (p.contains(n) && !p[n].is_number() && !p[n].is_null()) return at + "." + n + " must be a number";
    if (p.contains("spendVerified") && !p["spendVerified"].is_boolean()) return at + ".spendVerified must be true or false";
  }
  return std::nullopt;
}

}  // namespace

bool known_settings_key(const std::string& key) {
  for (std::string_view k : kKnown)
    if (k == key) return true;
  return false;
}

std::optional<std::string> settings_field_error(const std::string& key, const json& value) {
  if (key == "warning_notifications" && value.is_object()) return warning_notifications_error(value);
  if ((key == "provider_killswitches" || key == "model_killswitches" || key == "project_killswitches") && value.is_object())
    return switch_map_error(key, value);
  if (key == "projects" && value.is_object()) return projects_error(value);
  if (key == "ghost_handoff_prompt_template" && value.is_string()) return text_error(key, value);
  if (known_settings_key(key)) return std::nullopt;
  if (key.empty() || key.size() > 64) return std::string("A settings key must be 1 to 64 bytes long");
  for (unsigned char c : key)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return "The settings key " + key.substr(0, 64) + " has characters other than letters, digits, '_', '-' and '.'";
  if (value.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxUnknownSettingsValueBytes)
    return "The value of " + key + " is larger than " + std::to_string(kMaxUnknownSettingsValueBytes) + " bytes";
  return std::nullopt;
}

std::optional<std::string> unknown_settings_keys_error(const json& stored, const json& body) {
  bool brings_new = false;
  for (const auto& [k, v] : body.items())
    if (!known_settings_key(k) && !(stored.is_object() && stored.contains(k))) brings_new = true;
  if (!brings_new) return std::nullopt;
  std::size_t unknown = 0;
  if (stored.is_object())
    for (const auto& [k, v] : stored.items()) unknown += known_settings_key(k) ? 0 : 1;
  for (const auto& [k, v] : body.items())
    if (!known_settings_key(k) && !(stored.is_object() && stored.contains(k))) ++unknown;
  if (unknown > kMaxUnknownSettingsKeys)
    return "Settings hold at most " + std::to_string(kMaxUnknownSettingsKeys) + " keys this backend does not know";
  return std::nullopt;
}

}  // namespace tarn::backend
