#include "alerts/alert_desk.hpp"

#include <algorithm>
#include <cstdio>

#include "http/route_json.hpp"

namespace tarn::backend::alerts {

using nlohmann::json;

namespace {

// The outbound channels each global alert goes to (chat webhooks and web push take every
// severity they were set up for).
const std::vector<std::string> kBudgetChannels = {"email", "sms", "whatsapp", "telegram", "http_webhook",
                                                  "pushover", "ntfy", "web_push", "slack", "discord"};
const std::vector<std::string> kKillChannels = {"email", "sms", "whatsapp", "telegram", "http_webhook",
                                                "web_push", "slack", "discord"};

json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json decision_json(const BudgetDecision& d, const BudgetFacts& f) {
  json alerts = json::array();
  for (const Alert& a : d.alerts)
    alerts.push_back(json{{"kind", kind_name(a.kind)}, {"key", a.key}, {"level", a.level},
                          {"scope", a.scope.empty() ? json(nullptr) : json(a.scope)}, {"title", a.title},
                          {"message", a.message}, {"dismissible", a.dismissible}, {"spend", optional_number(a.spend)},
                          {"spend_partial", a.spend_partial}, {"limit", a.limit}, {"warning", a.warning}});
  return json{{"mode", "live"},
              {"alerts", alerts},
              {"not_enforced", d.not_enforced ? json{{"level", d.not_enforced->level}, {"threshold", d.not_enforced->threshold}}
                                              : json(nullptr)},
              {"spend", optional_number(f.spend)},
              {"spend_partial", f.spend_partial}};
}

AlertDesk::AlertDesk(DeskDeps deps) : d_(std::move(deps)) {
  if (!d_.now_ms) d_.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
}

void AlertDesk::raise(const Alert& a, const char* source) {
  if (!d_.cooldowns->claim(a.key, kDesktopChannel, a.cooldown_ms, kind_name(a.kind))) return;
  std::lock_guard lock(mu_);
  events_.push_back(json{{"id", next_id_++}, {"ts", d_.now_ms()}, {"kind", kind_name(a.kind)}, {"source", source},
                         {"key", a.key}, {"level", a.level}, {"title", a.notice_title}, {"body", a.notice_body},
                         {"spend", optional_number(a.spend)}, {"spend_partial", a.spend_partial},
                         {"threshold", a.level == "warning" ? a.warning : a.limit}});
  while (events_.size() > d_.capacity) events_.pop_front();
}

void AlertDesk::send_outbound(const Alert& a) {
  if (!d_.send || a.event_type.empty()) return;
  const AlertSettings settings = d_.alert_settings ? d_.alert_settings() : AlertSettings{};
  if (!settings.master_enabled) return;
  const auto& candidates = a.kind == AlertKind::kill_switch ? kKillChannels : kBudgetChannels;
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    const auto failed = failed_.find(a.key);
    for (const auto& ch : candidates) {
      const ChannelConfig& cfg = settings.channels.at(ch);
      if (!cfg.enabled || !cfg.receives(a.level)) continue;
      if (failed != failed_.end())
        if (auto f = failed->second.find(ch); f != failed->second.end() && f->second == cfg.recipient) continue;
      // A channel in its window is not asked at all, so its history is not filled with skips.
      if (d_.cooldowns->until(a.key, ch)) continue;
      due.push_back(ch);
    }
  }
  if (due.empty()) return;
  const json deliveries = d_.send(a, due);
  std::lock_guard lock(mu_);
  for (const auto& [ch, d] : deliveries.items()) {
    const std::string status = d.value("status", "");
    if (status == "failed" || status == "not_ready") failed_[a.key][ch] = d.value("destination", "");
    else if (status == "provider_accepted") {
      if (auto f = failed_.find(a.key); f != failed_.end()) f->second.erase(ch);
    }
  }
}

void AlertDesk::on_refusal(const RefusalFacts& refusal, const std::string& message) {
  if (!alerts_on_.load()) return;
  raise(refusal_alert(refusal, message), "proxy_refusal");
}

void AlertDesk::observe(const BudgetFacts& facts) {
  alerts_on_ = facts.alerts_on;
  if (!facts.kill_switch && kill_switch_seen_) {
    // Released: the next engagement is news again, on every channel.
    d_.cooldowns->clear("kill:Global");
  }
  kill_switch_seen_ = facts.kill_switch;
  const BudgetDecision decision = decide_budget(facts);
  {
    // What is no longer in force forgets its failed sends.
    std::lock_guard lock(mu_);
    for (auto it = failed_.begin(); it != failed_.end();) {
      const bool active = std::any_of(decision.alerts.begin(), decision.alerts.end(),
                                      [&](const Alert& a) { return a.key == it->first; });
      it = active ? std::next(it) : failed_.erase(it);
    }
  }
  if (!facts.alerts_on) return;
  for (const Alert& a : decision.alerts) raise(a, "budget_state");
  for (const Alert& a : decision.alerts) send_outbound(a);
}

json AlertDesk::current() {
  const BudgetFacts facts = d_.read_facts();
  return decision_json(decide_budget(facts), facts);
}

json AlertDesk::since(std::int64_t after) const {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& e : events_)
    if (e["id"].get<std::int64_t>() > after) list.push_back(e);
  return json{{"events", list}, {"latest", next_id_ - 1}};
}

BudgetWatch::BudgetWatch(AlertDesk& desk, std::function<BudgetFacts()> read, std::chrono::milliseconds period)
    : thread_([this, &desk, read = std::move(read), period] {
        std::unique_lock lock(mu_);
        while (!stop_) {
          lock.unlock();
          try {
            desk.observe(read());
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

void add_alert_routes(RouteTable& routes, AlertDesk& desk) {
  routes.get("/alerts/native", [&desk](const Request& req, Response& res) {
    auto after = int_param(req, res, "after", 0, 0, 2'000'000'000);
    if (!after) return;
    if (req.mode != Mode::live) return reply(res, 200, json{{"events", json::array()}, {"latest", 0}, {"mode", to_string(req.mode)}});
    reply(res, 200, desk.since(*after));
  });
  routes.get("/alerts/current", [&desk](const Request& req, Response& res) {
    if (req.mode != Mode::live)
      return reply(res, 200, json{{"mode", to_string(req.mode)}, {"alerts", json::array()}, {"not_enforced", nullptr}});
    try {
      reply(res, 200, desk.current());
    } catch (const std::exception& e) {
      reply(res, 503, json{{"detail", std::string("The budget state could not be read: ") + e.what()}});
    }
  });
}

}  // namespace tarn::backend::alerts
