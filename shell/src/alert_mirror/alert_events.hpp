#pragma once
// The backend's native alert events ("/alerts/native") and which of them the desktop shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::alert_mirror {

struct AlertEvent {
  std::int64_t id = 0;
  std::int64_t ts = 0;      // when the backend raised it (ms)
  std::string kind;         // "proxy_refusal" or "budget_state"
  std::string title, body;
};

struct AlertBatch {
  std::vector<AlertEvent> events;
  std::int64_t latest = 0;
};

// Events without a title are dropped; a body that is not an object is an error.
Result<AlertBatch> parse_alert_batch(std::string_view body);

// Budget states are the dashboard's own alerts while its window is on screen (it shows and
// mirrors them itself); once it is hidden or gone the desktop shows them. The proxy's
// refusals have no page-side alert, so they are always shown.
bool shows_natively(const AlertEvent& event, bool main_window_visible);

}  // namespace tarn::alert_mirror
