#pragma once
#include <string_view>

#include "agents/agent_usage_service.hpp"
#include "http/route_table.hpp"

namespace tarn::backend {

// The push path carries its own per-user secret instead of the per-start local token.
inline constexpr std::string_view kStatuslinePushPath = "/agents/claude-code/statusline";
inline constexpr std::string_view kStatuslineSecretHeader = "X-Tarn-Agent-Secret";

// GET /agents/usage and POST /agents/claude-code/statusline.
void add_agent_usage_routes(RouteTable& routes, agents::AgentUsageService& service);

}  // namespace tarn::backend
