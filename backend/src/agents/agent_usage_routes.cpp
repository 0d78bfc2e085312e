#include "agents/agent_usage_routes.hpp"

#include "http/route_json.hpp"

namespace tarn::backend {

void add_agent_usage_routes(RouteTable& routes, agents::AgentUsageService& service) {
  routes.get("/agents/usage", [&service](const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    reply(res, 200, service.usage());
  });

  routes.post(std::string(kStatuslinePushPath), [&service](const Request& req, Response& res) {
    if (!service.secret_matches(req.header(kStatuslineSecretHeader))) {
      reply_error(res, 401, "The status-line push needs the secret from the app data directory.");
      return;
    }
    std::string error;
    const auto push = agents::parse_statusline_push(req.body, error);
    if (!push) {
      reply_error(res, 400, error);
      return;
    }
    std::string shim = req.header("X-Tarn-Statusline-Version");
    if (shim.size() > 40) shim.resize(40);
    service.accept_push(*push, shim);
    reply(res, 200, {{"ok", true}, {"windows", (push->five_hour ? 1 : 0) + (push->seven_day ? 1 : 0)}});
  });
}

}  // namespace tarn::backend
