#include "monitor/monitor_service.hpp"

#include "codec/digest.hpp"
#include "security/pin_hash.hpp"
#include "security/request_guard.hpp"

namespace tarn::backend::monitor {

using nlohmann::json;

MonitorService::MonitorService(MonitorDeps deps) : deps_(std::move(deps)) {}

std::string MonitorService::new_pairing_secret() {
  std::string secret = random_hex(32);
  if (secret.empty()) return {};
  const std::string hash = codec::sha256_hex(secret);
  std::lock_guard lock(mu_);
  if (deps_.pairing.save) deps_.pairing.save(json{{"sha256", hash}, {"created_ms", deps_.now_ms()}}.dump());
  pairing_hash_ = hash;
  pairing_loaded_ = true;
  extension_seen_ms_.reset();
  return secret;
}

bool MonitorService::pairing_matches(const std::string& secret) {
  std::lock_guard lock(mu_);
  if (!pairing_loaded_) {
    pairing_loaded_ = true;
    if (deps_.pairing.load) {
      if (auto doc = deps_.pairing.load()) {
        json j = json::parse(*doc, nullptr, false);
        if (j.is_object() && j.contains("sha256") && j["sha256"].is_string()) pairing_hash_ = j["sha256"].get<std::string>();
      }
    }
  }
  if (!pairing_hash_ || secret.empty()) return false;
  // Compare hashes, so the time taken says nothing about the secret.
  const bool ok = token_matches(*pairing_hash_, codec::sha256_hex(secret));
  if (ok) extension_seen_ms_ = deps_.now_ms();
  return ok;
}

json MonitorService::pairing_status() {
  pairing_matches("");  // loads the stored pairing once
  std::lock_guard lock(mu_);
  return json{{"paired", pairing_hash_.has_value()},
              {"extension_origin", std::string(kExtensionOrigin)},
              {"last_seen_at", extension_seen_ms_ ? json(*extension_seen_ms_) : json(nullptr)}};
}

json MonitorService::context_gauge_locked(Mode mode, std::int64_t now) {
  const PageModel& m = pages_[static_cast<std::size_t>(mode)];
  json page = m.monitored_page(now);
  if (page.is_null()) return nullptr;
  page["mode"] = std::string(to_string(mode));
  return json{{"mode", std::string(to_string(mode))}, {"monitored_page", page}};
}

json MonitorService::context_gauge(Mode mode) {
  std::lock_guard lock(mu_);
  return context_gauge_locked(mode, deps_.now_ms());
}

RequestWaitAnswer MonitorService::wait_for_requests(Mode mode, const RequestWait& w) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  RequestWaitAnswer out;
  if (!waiters_.count(w.waiter) && waiters_.size() >= kMaxRequestWaiters) return out;
  out.waited = true;
  const std::uint64_t mine = ++next_wait_;
  waiters_[w.waiter] = mine;
  changed_.notify_all();  // an older wait of this waiter ends
  InsertionRegistry& registry = insertions_[static_cast<std::size_t>(mode)];
  const auto deadline = Clock::now() + deps_.wait_for_requests;
  for (;;) {
    const std::int64_t now = deps_.now_ms();
    for (const std::string& id : w.page_ids)
      for (Insertion& e : registry.pending_for(id, now))
        if (!w.seen.count(e.nonce)) out.insertions.push_back(std::move(e));
    const bool superseded = waiters_[w.waiter] != mine;
    const bool stopping = deps_.stopping && deps_.stopping->load();
    if (!out.insertions.empty() || superseded || stopping || Clock::now() >= deadline) break;
    // Woken by every change; the short slice only bounds how late a stop is seen.
    changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
  }
  if (waiters_[w.waiter] == mine) waiters_.erase(w.waiter);
  return out;
}

void MonitorService::add_status(Mode mode, json& status) {
  const bool rec = recording(mode);
  std::lock_guard lock(mu_);
  const std::int64_t now = deps_.now_ms();
  json gauge = context_gauge_locked(mode, now);
  if (gauge.is_null()) return;
  status["context_gauge"] = std::move(gauge);
  status["frontier"] = pages_[static_cast<std::size_t>(mode)].frontier(now, rec);
}

}  // namespace tarn::backend::monitor
