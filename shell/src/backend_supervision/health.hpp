#pragma once
// The backend's /health answer, asked over the loopback client.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "loopback_http/loopback_client.hpp"

namespace tarn::backend_supervision {

inline constexpr const char* kLoopbackHost = "127.0.0.1";

// One GET /health on 127.0.0.1:port.
loopback_http::Reply health_reply(uint16_t port, std::chrono::milliseconds connect_timeout,
                                  std::chrono::milliseconds exchange_timeout);

// The answer's body, trimmed and parsed, whatever its status; nothing when no answer came or
// its body is not UTF-8 JSON.
std::optional<json::Value> reply_json_body(const loopback_http::Reply& reply);
// instance.owner_pid when it is a non-negative integer.
std::optional<uint64_t> health_owner_pid(const json::Value& body);

std::optional<json::Value> backend_health_json(uint16_t port);

}  // namespace tarn::backend_supervision
