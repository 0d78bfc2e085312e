#include "alerts/native_alerts.hpp"

#include <chrono>
#include <cstdio>

#include "http/route_json.hpp"

namespace tarn::backend::alerts {

using nlohmann::json;

namespace {

constexpr std::int64_t kLimitWindow = 120 * 60'000LL;
constexpr std::int64_t kWarningWindow = 360 * 60'000LL;

std::string money(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "$%.2f", v);
  return buf;
}

}  // namespace

std::string refusal_class(const std::string& reason) {
  if (reason.find("ill switch") != std::string::npos) return "kill_switch";
  if (reason.find(" rpm limit") != std::string::npos || reason.find(" tpm limit") != std::string::npos) return "rate_limit";
  return "budget";
}

NativeAlerts::NativeAlerts(std::function<std::int64_t()> now_ms, std::size_t capacity)
    : now_(std::move(now_ms)), capacity_(capacity) {
  if (!now_) now_ = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
}

void NativeAlerts::raise(const std::string& key, std::int64_t cooldown_ms, const std::string& kind,
                         const std::string& title, const std::string& body) {
  std::lock_guard lock(mu_);
  const std::int64_t now = now_();
  if (auto it = until_.find(key); it != until_.end() && it->second > now) return;
  until_[key] = now + cooldown_ms;
  events_.push_back(json{{"id", next_id_++}, {"ts", now}, {"kind", kind}, {"key", key}, {"title", title}, {"body", body}});
  while (events_.size() > capacity_) events_.pop_front();
}

void NativeAlerts::on_proxy_refusal(const std::string& reason, bool alerts_on) {
  if (!alerts_on) return;
  const std::string cls = refusal_class(reason);
  // The same keys as the budget state's, so a limit reached and the refusals it causes are one
  // alert.
  if (cls == "kill_switch")
    raise(reason.rfind("Kill switch", 0) == 0 ? "kill:global" : "kill:scoped", kLimitWindow, "proxy_refusal",
          "Tarn: enforcement active", reason);
  else if (cls == "rate_limit") raise("rate", kLimitWindow, "proxy_refusal", "Tarn: limit reached", reason);
  else raise("limit", kLimitWindow, "proxy_refusal", "Tarn: limit reached", reason);
}

void NativeAlerts::observe(const BudgetState& s) {
  if (!s.kill_switch) {
    // Switching it off re-arms it: the next engagement is news again.
    std::lock_guard lock(mu_);
    until_.erase("kill:global");
  }
  if (!s.alerts_on) return;
  if (s.kill_switch) raise("kill:global", kLimitWindow, "budget_state", "Tarn: enforcement active", "Kill switch is active \xE2\x80\x94 API calls are blocked.");
  // Without enforcement a crossed threshold is shown in the app as "not enforced", never as an
  // alert; an unknown spend raises nothing.
  if (!s.enforcement || !s.spend) return;
  const std::string spend = (s.spend_partial ? "\xE2\x89\xA5" : "") + money(*s.spend);
  const std::string cycle = std::to_string(s.cycle_start_ms);
  if (s.limit > 0 && *s.spend >= s.limit) {
    raise("limit", kLimitWindow, "budget_state", "Tarn: limit reached",
          "Spend reached your enforced limit. Enforcement is active. Measured spend " + spend + " vs enforced limit " + money(s.limit) + ".");
    return;
  }
  const double warning = s.limit > 0 && s.warning > s.limit ? s.limit : s.warning;
  if (warning > 0 && *s.spend >= warning) {
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.4f", warning);
    raise("warning:" + cycle + ":" + amount, kWarningWindow, "budget_state", "Tarn: spend warning",
          "API spend crossed your warning threshold this cycle. Measured spend " + spend + " vs warning threshold " + money(warning) + ".");
  }
}

json NativeAlerts::since(std::int64_t after) const {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& e : events_)
    if (e["id"].get<std::int64_t>() > after) list.push_back(e);
  return json{{"events", list}, {"latest", next_id_ - 1}};
}

BudgetWatch::BudgetWatch(NativeAlerts& alerts, std::function<NativeAlerts::BudgetState()> read, std::chrono::milliseconds period)
    : thread_([this, &alerts, read = std::move(read), period] {
        std::unique_lock lock(mu_);
        while (!stop_) {
          lock.unlock();
          try {
            alerts.observe(read());
          } catch (const std::exception& e) {
            std::fprintf(stderr, "tarn-backend: the budget state could not be read: %s\n", e.what());
          }
          lock.lock();
          cv_.wait_for(lock, period, [this] { return stop_; });
        }
      }) {}

BudgetWatch::~BudgetWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void add_native_alert_routes(RouteTable& routes, NativeAlerts& alerts) {
  routes.get("/alerts/native", [&alerts](const Request& req, Response& res) {
    auto after = int_param(req, res, "after", 0, 0, 2'000'000'000);
    if (!after) return;
    if (req.mode != Mode::live) return reply(res, 200, json{{"events", json::array()}, {"latest", 0}, {"mode", to_string(req.mode)}});
    reply(res, 200, alerts.since(*after));
  });
}

}  // namespace tarn::backend::alerts
