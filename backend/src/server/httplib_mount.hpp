#pragma once
// Serves a route table through the backend's server (or the HTTP library's, in tests); the
// guards installed with install_guards have run before any of these handlers.
#include <httplib.h>

#include "server/http_routes.hpp"
#include "server/route_table.hpp"

namespace tarn::backend {

// Registers every entry of `table` (which must outlive the server) in its order.
void mount_routes(httplib::Server& server, const RouteTable& table);
void mount_routes(HttpRoutes& server, const RouteTable& table);

}  // namespace tarn::backend
