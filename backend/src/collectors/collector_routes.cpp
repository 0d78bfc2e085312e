#include "collectors/collector_routes.hpp"

#include "system/clock.hpp"
#include "http/route_json.hpp"

namespace tarn::backend {

void add_collector_routes(RouteTable& routes, collectors::CollectorService& service) {
  routes.slow_post(R"(/background/providers/([a-z0-9_-]{1,40})/(validate|sync))",
                   [&service](const Request& req, Response& res) {
                     if (req.mode != Mode::live) {
                       reply_error(res, 400, "The collectors record live telemetry only.");
                       return;
                     }
                     const auto answer = req.captures[1] == "validate" ? service.validate(req.captures[0], now_ms())
                                                                       : service.sync(req.captures[0], now_ms());
                     reply(res, answer.status, answer.body);
                   });
}

}  // namespace tarn::backend
