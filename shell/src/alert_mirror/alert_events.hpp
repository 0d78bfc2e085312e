#pragma once
// The backend's desktop alert events ("/alerts/native"). The backend decides every alert and
// gives each key one event per cooldown, so the desktop shows each event exactly once, whichever
// windows are open or hidden; nothing here decides again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/json.hpp"

namespace tarn::alert_mirror {

struct AlertEvent {
  std::int64_t id = 0;
  std::int64_t ts = 0;      // when the backend raised it (ms)
  std::string kind;         // "budget_warning", "budget_limit", "kill_switch", "request_blocked", ...
  std::string source;       // "budget_state" or "proxy_refusal"
  std::string key, level;
  std::string title, body;
  json::Value figures = json::Value::object();  // "spend", "spend_partial", "threshold" as the backend gave them
};

struct AlertBatch {
  std::vector<AlertEvent> events;
  std::int64_t latest = 0;
};

// Events without a title are dropped; a body that is not an object is an error.
Result<AlertBatch> parse_alert_batch(std::string_view body);

// What the pages hear ("tarn://native-alert-posted") once an event was posted: the event, the
// post's status object, and whether the main window was on screen (null when unknown).
json::Value posted_payload(const AlertEvent& event, const json::Value& status, const json::Value& main_visible);

}  // namespace tarn::alert_mirror
