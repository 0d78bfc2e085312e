#include "secrets/settings_secrets.hpp"

namespace tarn::backend {

using nlohmann::json;

const char* const kSecretAddressPaths[6] = {
    "/warning_notifications/channels/http_webhook/recipient",
    "/warning_notifications/channels/slack/recipient",
    "/warning_notifications/channels/discord/recipient",
    "/warning_notifications/webhook_url",
    "/warning_notifications/slack_webhook_url",
    "/warning_notifications/discord_webhook_url",
};

namespace {

constexpr const char* kSealed = "sealed_addresses";

std::string key_for(Mode mode, const std::string& path) { return "settings." + std::string(to_string(mode)) + ":" + path; }

// The text at `path`, "" when it is absent or not text.
std::string text_at(const json& doc, const json::json_pointer& p) {
  if (!doc.contains(p)) return "";
  const json& v = doc.at(p);
  return v.is_string() ? v.get<std::string>() : "";
}

// Only where the document already has the member: sealing never adds structure.
void set_if_present(json& doc, const json::json_pointer& p, const std::string& value) {
  if (doc.contains(p) && doc.at(p).is_string()) doc.at(p) = value;
}

}  // namespace

json SettingsSecrets::open(Mode mode, const json& stored) {
  std::lock_guard lock(mu_);
  json doc = stored;
  const json sealed = doc.contains(kSealed) && doc[kSealed].is_object() ? doc[kSealed] : json::object();
  doc.erase(kSealed);
  State& st = state(mode);
  st.clear();
  for (const char* raw : kSecretAddressPaths) {
    const std::string path = raw;
    const json::json_pointer p(path);
    if (sealed.contains(path) && sealed[path].is_string()) {
      Kept k{sealed[path].get<std::string>(), false, false};
      if (auto value = store_.get(key_for(mode, path))) {
        set_if_present(doc, p, *value);
        k.at_hand = true;
      }
      st[path] = k;
    } else if (const std::string clear = text_at(doc, p); !clear.empty()) {
      st[path] = Kept{secret_fingerprint(path, clear), true, true};
    }
  }
  last_retry_[static_cast<int>(mode)] = std::chrono::steady_clock::now();
  return doc;
}

Result<json> SettingsSecrets::seal(Mode mode, const json& next) {
  std::lock_guard lock(mu_);
  json out = next;
  out.erase(kSealed);
  json sealed = json::object();
  State& old = state(mode);
  State now;
  std::vector<std::string> stale;  // keyring items no longer needed, cleared once all is well
  for (const char* raw : kSecretAddressPaths) {
    const std::string path = raw;
    const json::json_pointer p(path);
    const std::string value = text_at(next, p);
    const auto was = old.find(path);
    if (value.empty()) {
      if (was != old.end() && !was->second.at_hand) {
        // Still in the keyring, only not readable now: kept, never dropped by an unrelated save.
        sealed[path] = was->second.fingerprint;
        now[path] = was->second;
      } else if (was != old.end() && !was->second.clear) {
        stale.push_back(path);
      }
      continue;
    }
    const std::string fp = secret_fingerprint(path, value);
    if (was != old.end() && was->second.fingerprint == fp && !was->second.clear) {
      sealed[path] = fp;
      set_if_present(out, p, "");
      now[path] = was->second;
      continue;
    }
    if (auto put = store_.put(key_for(mode, path), value); put) {
      sealed[path] = fp;
      set_if_present(out, p, "");
      now[path] = Kept{fp, true, false};
    } else if (was != old.end() && was->second.clear && was->second.fingerprint == fp) {
      now[path] = was->second;  // an older database's address stays where it is, unchanged
    } else {
      return fail("Slack, Discord and webhook addresses are secrets and are kept only in the desktop keyring: " + put.error());
    }
  }
  if (!sealed.empty()) out[kSealed] = sealed;
  for (const std::string& path : stale) [[maybe_unused]] auto r = store_.erase(key_for(mode, path));
  old = std::move(now);
  return out;
}

bool SettingsSecrets::holds_clear(Mode mode) const {
  std::lock_guard lock(mu_);
  for (const auto& [path, k] : state_[static_cast<int>(mode)])
    if (k.clear) return true;
  return false;
}

void SettingsSecrets::refill(Mode mode, json& doc) {
  std::lock_guard lock(mu_);
  State& st = state(mode);
  auto& last = last_retry_[static_cast<int>(mode)];
  bool missing = false;
  for (const auto& [path, k] : st) missing = missing || !k.at_hand;
  if (!missing || std::chrono::steady_clock::now() - last < retry_every_) return;
  last = std::chrono::steady_clock::now();
  for (auto& [path, k] : st) {
    if (k.at_hand) continue;
    const json::json_pointer p(path);
    if (!text_at(doc, p).empty()) continue;  // a value saved meanwhile wins
    if (auto value = store_.get(key_for(mode, path))) {
      set_if_present(doc, p, *value);
      k.at_hand = true;
    }
  }
}

}  // namespace tarn::backend
