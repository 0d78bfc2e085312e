#pragma once
// The browser-fed state of the backend: the monitored chat pages and the insertion registry of
// each mode, and the extension's pairing. One lock guards it all; every call is short.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/insertion_registry.hpp"
#include "monitor/page_model.hpp"
#include "storage/usage_row.hpp"

namespace tarn::backend::monitor {

// Where the pairing's hash lives between runs (the backend's document store).
struct PairingStore {
  std::function<std::optional<std::string>()> load;
  std::function<void(const std::string&)> save;
};

struct MonitorDeps {
  std::function<std::int64_t()> now_ms;
  // Whether the user lets the backend record browser telemetry in this mode.
  std::function<bool(Mode)> frontier_recording;
  PairingStore pairing;
  // Set when the backend stops: a waiting extension is answered at once.
  const std::atomic<bool>* stopping = nullptr;
  // How long the extension's wait for new requests is held open.
  std::chrono::milliseconds wait_for_requests{20'000};
};

// The extension's browser-wide wait for requests to its pages: one held call instead of a poll
// from every tab. `waiter` names the extension's worker; its newer wait ends the older one.
struct RequestWait {
  std::string waiter;
  std::vector<std::string> page_ids;
  std::set<std::string> seen;  // nonces already handed over, not handed again
};
struct RequestWaitAnswer {
  std::vector<Insertion> insertions;
  bool waited = false;  // false: too many waiters, answered at once
};
// Waiters held at once; the extension has one per browser profile.
inline constexpr std::size_t kMaxRequestWaiters = 4;

class MonitorService {
 public:
  explicit MonitorService(MonitorDeps deps);

  // A fresh pairing secret (32 random bytes, hex); only its SHA-256 is kept, so it is shown
  // once and a new pairing replaces the old. Empty when the system has no randomness.
  std::string new_pairing_secret();
  bool pairing_matches(const std::string& secret);
  nlohmann::json pairing_status();

  // Adds "context_gauge" and "frontier" to a "/background/status" answer once the extension
  // has reported in that mode; before that they stay absent.
  void add_status(Mode mode, nlohmann::json& status);
  nlohmann::json context_gauge(Mode mode);

  bool recording(Mode mode) const { return deps_.frontier_recording ? deps_.frontier_recording(mode) : true; }

  // Runs `f` on the mode's model and registry under the lock, with the current time, and
  // wakes the waiting extension, which looks again for requests to its pages.
  template <class F>
  auto with(Mode mode, F&& f) {
    std::lock_guard lock(mu_);
    const std::size_t i = static_cast<std::size_t>(mode);
    changed_.notify_all();
    return f(pages_[i], insertions_[i], deps_.now_ms());
  }

  // Holds until a registered request for one of the pages exists, the waiter waits anew, the
  // backend stops or the wait time has passed.
  RequestWaitAnswer wait_for_requests(Mode mode, const RequestWait& w);

 private:
  nlohmann::json context_gauge_locked(Mode mode, std::int64_t now);

  MonitorDeps deps_;
  std::mutex mu_;
  std::array<PageModel, 3> pages_;
  std::array<InsertionRegistry, 3> insertions_;
  std::optional<std::string> pairing_hash_;
  bool pairing_loaded_ = false;
  std::optional<std::int64_t> extension_seen_ms_;
  std::condition_variable changed_;
  std::map<std::string, std::uint64_t> waiters_;  // waiter -> its current wait
  std::uint64_t next_wait_ = 0;
};

}  // namespace tarn::backend::monitor
