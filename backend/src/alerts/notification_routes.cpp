#include "alerts/notification_routes.hpp"

#include "http/route_json.hpp"

namespace tarn::backend::alerts {

namespace {

void answer(Response& res, const Reply& r) { reply(res, r.status, r.body); }

}  // namespace

void add_notification_routes(RouteTable& routes, NotificationCenter& c) {
  routes.get("/notifications/status", [&c](const Request& req, Response& res) { reply(res, 200, c.status(req.mode)); });
  routes.slow_post("/notifications/dispatch", [&c](const Request& req, Response& res) {
    if (auto body = json_body(req, res)) answer(res, c.dispatch(req.mode, *body));
  });
  routes.slow_post("/notifications/test", [&c](const Request& req, Response& res) {
    // An empty body means the e-mail test.
    if (req.body.empty()) return answer(res, c.test(req.mode, nlohmann::json::object()));
    if (auto body = json_body(req, res)) answer(res, c.test(req.mode, *body));
  });
  routes.post("/notifications/verify_receipt", [&c](const Request& req, Response& res) {
    if (auto body = json_body(req, res)) answer(res, c.verify_receipt(req.mode, *body));
  });
  routes.get("/notifications/secrets", [&c](const Request&, Response& res) { reply(res, 200, c.secrets_view()); });
  routes.post("/notifications/secrets/([a-z_]{1,64})", [&c](const Request& req, Response& res) {
    if (auto body = json_body(req, res)) answer(res, c.save_secret(req.mode, req.captures[0], *body));
  });
  routes.del("/notifications/secrets/([a-z_]{1,64})", [&c](const Request& req, Response& res) {
    answer(res, c.clear_secret(req.mode, req.captures[0]));
  });
  routes.slow_post("/notifications/telegram/detect_chat_id", [&c](const Request& req, Response& res) {
    answer(res, c.detect_telegram_chat_id(req.mode));
  });
  routes.post("/notifications/web_push/subscribe", [&c](const Request& req, Response& res) {
    if (auto body = json_body(req, res)) answer(res, c.web_push_subscribe(req.mode, *body));
  });
  routes.post("/notifications/web_push/unsubscribe", [&c](const Request& req, Response& res) {
    if (auto body = json_body(req, res)) answer(res, c.web_push_unsubscribe(req.mode, *body));
  });
}

}  // namespace tarn::backend::alerts
