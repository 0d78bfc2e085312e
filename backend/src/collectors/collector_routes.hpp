#pragma once
#include "collectors/collector_service.hpp"
#include "http/route_table.hpp"

namespace tarn::backend {

// POST /background/providers/{provider}/validate and /sync (live mode only).
void add_collector_routes(RouteTable& routes, collectors::CollectorService& service);

}  // namespace tarn::backend
