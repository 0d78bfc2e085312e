#pragma once
// The page- and shell-facing endpoints, grouped by concern.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>


#include "http/route_table.hpp"
#include "security/pin_service.hpp"
#include "settings/settings_service.hpp"
#include "feed/terminal_feed.hpp"
#include "system/system.hpp"
#include "stats/stats_service.hpp"
#include "storage/document_store.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend {

struct RouteContext {
  SettingsService& settings;
  PinService& pins;
  StatsService& stats;
  TerminalFeed& feed;
  DocumentStore& docs;
  UsageStore& usage;
  std::optional<std::int64_t> owner_pid;
  bool desktop_mode = false;
  std::int64_t started_ms = 0;
  const std::atomic<bool>& stopping;
  const System& system;
  int max_streams = 16;
  std::chrono::milliseconds heartbeat{15000};
  std::atomic<int> open_streams{0};
  // Adds the browser-fed members to "/background/status" (the monitor module); none when unset.
  std::function<void(Mode, nlohmann::json&)> background_status_extra{};
};

// "/health", "/settings", "/limits/validate-provider-state", "/security/pin*"
void add_core_routes(RouteTable& routes, RouteContext& ctx);
// "/stats*", "/replay/recent", "/terminal/recent", "/stream/terminal"
void add_telemetry_routes(RouteTable& routes, RouteContext& ctx);
// "/background/status", "/demo/sandbox/*", "/credits/*", "/credit-grants*"
void add_misc_routes(RouteTable& routes, RouteContext& ctx);

}  // namespace tarn::backend
