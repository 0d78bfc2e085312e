#pragma once
// The one owner of every alert. It asks the rule (alerts/alert_rule.hpp) what the live budget
// state and the proxy's refusals mean, gives each alert key one desktop notification per
// cooldown (the shell follows "/alerts/native" and posts each event it finds, whichever windows
// are open or hidden), sends the global ones over the user's outbound channels, and tells the
// pages what it decided ("/alerts/current"), so a card, a cockpit light and a notification
// never disagree. Demo modes raise nothing: their telemetry is synthetic.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/alert_rule.hpp"
#include "alerts/channels.hpp"
#include "alerts/cooldown_store.hpp"
#include "http/route_table.hpp"

namespace tarn::backend::alerts {

struct DeskDeps {
  CooldownStore* cooldowns = nullptr;          // required
  std::function<BudgetFacts()> read_facts;     // the live budget state now; may throw
  std::function<AlertSettings()> alert_settings;
  // Sends a decided alert over `channels`; answers the deliveries by channel, each with its
  // "status" and "destination". Empty: no outbound sends.
  std::function<nlohmann::json(const Alert&, const std::vector<std::string>& channels)> send;
  std::function<std::int64_t()> now_ms;
  std::size_t capacity = 64;  // desktop events kept for the shell
};

class AlertDesk {
 public:
  explicit AlertDesk(DeskDeps deps);

  // A call the proxy refused; from any thread. Never waits on the network.
  void on_refusal(const RefusalFacts& refusal, const std::string& message);
  // Raises what the budget state means and sends what is due over the outbound channels.
  void observe(const BudgetFacts& facts);
  // The decision for the state right now, as the pages read it (decision_json); throws when
  // the state cannot be read.
  nlohmann::json current();

  // Desktop events with an id above `after`, oldest first, and the newest id.
  nlohmann::json since(std::int64_t after) const;

 private:
  void raise(const Alert& a, const char* source);
  void send_outbound(const Alert& a);

  DeskDeps d_;
  std::atomic<bool> alerts_on_{true};
  mutable std::mutex mu_;
  std::int64_t next_id_ = 1;
  std::deque<nlohmann::json> events_;
  // Outbound sends that failed, by alert key: channel -> the destination it failed for. Tried
  // again only once the destination changes or the alert has gone and come back.
  std::map<std::string, std::map<std::string, std::string>> failed_;
  bool kill_switch_seen_ = false;
};

// Reads the live budget state every `period` on a thread it owns, until destroyed.
class BudgetWatch {
 public:
  BudgetWatch(AlertDesk& desk, std::function<BudgetFacts()> read, std::chrono::milliseconds period);
  ~BudgetWatch();
  BudgetWatch(const BudgetWatch&) = delete;
  BudgetWatch& operator=(const BudgetWatch&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// GET "/alerts/native?after=<id>" and GET "/alerts/current" (live mode only).
void add_alert_routes(RouteTable& routes, AlertDesk& desk);

// The decision as the pages read it.
nlohmann::json decision_json(const BudgetDecision& d, const BudgetFacts& facts);

}  // namespace tarn::backend::alerts
