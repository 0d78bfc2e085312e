#pragma once
// The alerts the desktop shows natively even when no page runs: a crossed warning, a reached
// limit, an engaged kill switch, and the proxy's own refusals. Each alert key is raised at most
// once per cooldown window (limits and the kill switch 2 hours, warnings 6 hours), so a client
// retrying a refused call a hundred times raises one notification, not a hundred. The shell
// follows the events with "/alerts/native?after=<id>".
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/route_table.hpp"

namespace tarn::backend::alerts {

// "kill_switch", "rate_limit" or "budget" for a refusal text of the proxy.
std::string refusal_class(const std::string& reason);

class NativeAlerts {
 public:
  explicit NativeAlerts(std::function<std::int64_t()> now_ms = {}, std::size_t capacity = 64);

  // A call the proxy refused. `alerts_on` is the live master switch.
  void on_proxy_refusal(const std::string& reason, bool alerts_on);

  struct BudgetState {
    bool alerts_on = true;         // "warning_notifications" "master_enabled"
    bool enforcement = false;      // "budget_enforcement_enabled"
    double limit = 0, warning = 0; // USD; 0 = not set
    bool kill_switch = false;
    std::optional<double> spend;   // known spend of the current cycle; nullopt = unknown
    bool spend_partial = false;
    std::int64_t cycle_start_ms = 0;
  };
  void observe(const BudgetState& s);

  // Events with an id above `after`, oldest first, and the newest id.
  nlohmann::json since(std::int64_t after) const;

 private:
  void raise(const std::string& key, std::int64_t cooldown_ms, const std::string& kind, const std::string& title,
             const std::string& body);

  std::function<std::int64_t()> now_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::int64_t next_id_ = 1;
  std::deque<nlohmann::json> events_;
  std::map<std::string, std::int64_t> until_;  // cooldown end per key
};

// Reads the live budget state every `period` on a thread it owns, until destroyed.
class BudgetWatch {
 public:
  BudgetWatch(NativeAlerts& alerts, std::function<NativeAlerts::BudgetState()> read, std::chrono::milliseconds period);
  ~BudgetWatch();
  BudgetWatch(const BudgetWatch&) = delete;
  BudgetWatch& operator=(const BudgetWatch&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// GET "/alerts/native?after=<id>" (live mode only: demo telemetry never raises native alerts).
void add_native_alert_routes(RouteTable& routes, NativeAlerts& alerts);

}  // namespace tarn::backend::alerts
