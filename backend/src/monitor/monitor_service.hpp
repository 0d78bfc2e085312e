#pragma once
// The browser-fed state of the backend: the monitored chat pages and the insertion registry of
// each mode, and the extension's pairing. One lock guards it all; every call is short.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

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
};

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

  // Runs `f` on the mode's model and registry under the lock, with the current time.
  template <class F>
  auto with(Mode mode, F&& f) {
    std::lock_guard lock(mu_);
    const std::size_t i = static_cast<std::size_t>(mode);
    return f(pages_[i], insertions_[i], deps_.now_ms());
  }

 private:
  nlohmann::json context_gauge_locked(Mode mode, std::int64_t now);

  MonitorDeps deps_;
  std::mutex mu_;
  std::array<PageModel, 3> pages_;
  std::array<InsertionRegistry, 3> insertions_;
  std::optional<std::string> pairing_hash_;
  bool pairing_loaded_ = false;
  std::optional<std::int64_t> extension_seen_ms_;
};

}  // namespace tarn::backend::monitor
