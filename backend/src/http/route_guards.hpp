#pragma once
// The checks every request passes before any route runs (Host, Origin, CORS preflight, mode,
// local token, body size) and the headers every answer carries ("X-Tarn-Mode", CORS, no
// caching).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/route_table.hpp"

namespace tarn::backend {

struct GuardConfig {
  int port = 0;
  std::string token;                      // empty: every token-guarded request is refused
  std::vector<std::string> dev_origins;   // besides "tarn://localhost"
  std::size_t max_body = 1u << 20;        // for everything but the proxy paths
};

void install_guards(RouteTable& routes, const GuardConfig& config);

bool is_proxy_path(const std::string& path);

// "X-Tarn-Mode", else the "mode" query key, else live; nullopt when the given text is not a mode.
std::optional<Mode> request_mode(const Request& req);

}  // namespace tarn::backend
