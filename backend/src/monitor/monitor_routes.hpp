#pragma once
#include "monitor/monitor_service.hpp"
#include "http/route_table.hpp"

namespace tarn::backend {

// Page-facing: POST "/page/pin", POST "/ghost/ask-handoff", GET "/ghost/ask-handoff/{nonce}",
// GET/POST "/monitor/pairing". Extension-facing, under "/extension/" and checked against the
// pairing secret in "X-Tarn-Pairing" (the guards let only the extension's own origin reach
// them, without the local token, which the extension never learns).
void add_monitor_routes(RouteTable& routes, monitor::MonitorService& service);

inline constexpr const char* kPairingHeader = "X-Tarn-Pairing";

}  // namespace tarn::backend
