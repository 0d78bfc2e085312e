#include "backend_supervision/health.hpp"

#include "base/text.hpp"

namespace tarn::backend_supervision {

loopback_http::Reply health_reply(uint16_t port, std::chrono::milliseconds connect_timeout,
                                  std::chrono::milliseconds exchange_timeout) {
  loopback_http::Request request;
  request.target = "/health";
  return loopback_http::exchange(port, request, {connect_timeout, exchange_timeout});
}

std::optional<json::Value> reply_json_body(const loopback_http::Reply& reply) {
  if (!reply.answered() || !json::is_valid_utf8(reply.body)) return std::nullopt;
  auto parsed = json::parse(text::trim_space(reply.body));
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<uint64_t> health_owner_pid(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  auto instance = body.find("instance");
  if (instance == body.end() || !instance->is_object()) return std::nullopt;
  auto owner = instance->find("owner_pid");
  if (owner == instance->end()) return std::nullopt;
  if (owner->is_number_unsigned()) return owner->get<uint64_t>();
  if (owner->is_number_integer() && owner->get<int64_t>() >= 0) return static_cast<uint64_t>(owner->get<int64_t>());
  return std::nullopt;
}

std::optional<json::Value> backend_health_json(uint16_t port) {
  using std::chrono::milliseconds;
  return reply_json_body(health_reply(port, milliseconds(300), milliseconds(800)));
}

}  // namespace tarn::backend_supervision
