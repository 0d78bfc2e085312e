#include "alerts/cooldown_store.hpp"

#include <nlohmann/json.hpp>

#include "storage/document_store.hpp"

namespace tarn::backend::alerts {

using nlohmann::json;

namespace {
constexpr const char* kCooldownDoc = "notifications/cooldowns";
}

CooldownStore::CooldownStore(DocumentStore* docs, std::function<std::int64_t()> now_ms)
    : docs_(docs), now_(std::move(now_ms)) {
  if (!docs_) return;
  const auto text = docs_->get(kCooldownDoc);
  if (!text) return;
  const json j = json::parse(*text, nullptr, false);
  if (!j.is_array()) return;
  const std::int64_t now = now_();
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("until") || !e["until"].is_number_integer()) continue;
    Window w{e.value("sent", std::int64_t{0}), e["until"].get<std::int64_t>(), e.value("event_type", "")};
    if (w.until_ms > now) windows_[{e.value("event_key", ""), e.value("channel", "")}] = w;
  }
}

void CooldownStore::save() {
  if (!docs_) return;
  const std::int64_t now = now_();
  json arr = json::array();
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second.until_ms <= now) {
      it = windows_.erase(it);
      continue;
    }
    arr.push_back(json{{"event_key", it->first.first}, {"channel", it->first.second}, {"sent", it->second.sent_ms},
                       {"until", it->second.until_ms}, {"event_type", it->second.event_type}});
    ++it;
  }
  docs_->put(kCooldownDoc, arr.dump(), now);
}

bool CooldownStore::claim(const std::string& key, const std::string& channel, std::int64_t window_ms,
                          const std::string& event_type) {
  std::lock_guard lock(mu_);
  const std::int64_t now = now_();
  if (auto it = windows_.find({key, channel}); it != windows_.end() && it->second.until_ms > now) return false;
  windows_[{key, channel}] = Window{now, now + window_ms, event_type};
  save();
  return true;
}

std::optional<std::int64_t> CooldownStore::until(const std::string& key, const std::string& channel) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find({key, channel}); it != windows_.end() && it->second.until_ms > now_()) return it->second.until_ms;
  return std::nullopt;
}

void CooldownStore::start(const std::string& key, const std::string& channel, std::int64_t window_ms,
                          const std::string& event_type) {
  std::lock_guard lock(mu_);
  const std::int64_t now = now_();
  windows_[{key, channel}] = Window{now, now + window_ms, event_type};
  save();
}

void CooldownStore::clear(const std::string& key) {
  std::lock_guard lock(mu_);
  bool changed = false;
  for (auto it = windows_.lower_bound({key, std::string()}); it != windows_.end() && it->first.first == key;) {
    it = windows_.erase(it);
    changed = true;
  }
  if (changed) save();
}

std::vector<CooldownStore::Entry> CooldownStore::active() {
  std::lock_guard lock(mu_);
  const std::int64_t now = now_();
  std::vector<Entry> out;
  for (const auto& [k, w] : windows_)
    if (w.until_ms > now) out.push_back(Entry{k.first, k.second, w.event_type, w.sent_ms, w.until_ms});
  return out;
}

}  // namespace tarn::backend::alerts
