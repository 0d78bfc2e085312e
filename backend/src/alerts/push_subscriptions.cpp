#include "alerts/push_subscriptions.hpp"

#include <algorithm>

#include "codec/digest.hpp"

namespace tarn::backend::alerts {

using nlohmann::json;

namespace {

constexpr const char* kDoc = "notifications/web_push/subscriptions";
constexpr const char* kKey = "notifications/web_push_subscriptions";
constexpr auto kRetryEvery = std::chrono::seconds(30);

bool only_fewer(const json& next, const json& before) {
  for (const json& s : next)
    if (std::find(before.begin(), before.end(), s) == before.end()) return false;
  return true;
}

}  // namespace

PushSubscriptions::PushSubscriptions(DocumentStore* docs, SecretStore* secrets, std::function<std::int64_t()> now_ms)
    : docs_(docs), secrets_(secrets), now_ms_(std::move(now_ms)) {}

void PushSubscriptions::write_marker(const json& list) {
  json fingerprints = json::array();
  for (const json& s : list) fingerprints.push_back(codec::sha256_hex(s.value("endpoint", "")).substr(0, 12));
  docs_->put(kDoc, json{{"sealed", true}, {"count", list.size()}, {"endpoint_fingerprints", fingerprints}}.dump(), now_ms_());
}

void PushSubscriptions::load() {
  const auto now = std::chrono::steady_clock::now();
  if (loaded_ && (at_hand_ || now - tried_ < kRetryEvery)) return;
  loaded_ = true;
  tried_ = now;
  if (!docs_) return;
  const auto text = docs_->get(kDoc);
  const json stored = text ? json::parse(*text, nullptr, false) : json::array();
  if (stored.is_array()) {
    list_ = stored;
    clear_ = !stored.empty();
    // An older database: the list moves into the keyring, and no copy stays in tarn.db's files.
    if (clear_ && secrets_ && secrets_->put(kKey, stored.dump())) {
      write_marker(stored);
      docs_->forget_old_versions();
      clear_ = false;
    }
    return;
  }
  if (!stored.is_object() || !stored.value("sealed", false)) return;
  const auto kept = secrets_ ? secrets_->get(kKey) : std::nullopt;
  const json parsed = kept ? json::parse(*kept, nullptr, false) : json();
  at_hand_ = parsed.is_array() || stored.value("count", 0) == 0;
  list_ = parsed.is_array() ? parsed : json::array();
}

json PushSubscriptions::list() {
  std::lock_guard lock(mu_);
  load();
  return list_;
}

Result<void> PushSubscriptions::replace(const json& next) {
  std::lock_guard lock(mu_);
  load();
  if (!docs_) return fail("no database");
  if (!at_hand_) return fail("The web push subscriptions are in the desktop keyring, which cannot be read right now.");
  if (auto put = secrets_ ? secrets_->put(kKey, next.dump()) : Result<void>(fail("no Secret Service")); put) {
    write_marker(next);
    if (clear_) docs_->forget_old_versions();
    clear_ = false;
  } else if (clear_ && only_fewer(next, list_)) {
    docs_->put(kDoc, next.dump(), now_ms_());  // a list still in the clear may only shrink
  } else {
    return fail("Web push subscriptions are secrets and are kept only in the desktop keyring: " + put.error());
  }
  list_ = next;
  return {};
}

}  // namespace tarn::backend::alerts
