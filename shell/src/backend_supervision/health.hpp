#pragma once
// The backend's /health answer over a raw loopback socket.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace tarn::backend_supervision {

inline constexpr const char* kLoopbackHost = "127.0.0.1";

std::string health_request(uint16_t port);

// Connects to 127.0.0.1:port within the connect timeout, sends the health request and reads until
// the peer closes. Nothing on any connect, send or read failure (a timeout included).
std::optional<std::string> health_exchange(uint16_t port, std::chrono::milliseconds connect_timeout,
                                           std::chrono::milliseconds read_timeout,
                                           std::chrono::milliseconds write_timeout);

// The first line of a response without its line ending.
std::string first_response_line(const std::string& response);
// The body after the first blank line, trimmed and parsed; nothing when absent or not JSON.
std::optional<json::Value> response_json_body(const std::string& response);
// instance.owner_pid when it is a non-negative integer.
std::optional<uint64_t> health_owner_pid(const json::Value& body);

std::optional<json::Value> backend_health_json(uint16_t port);

}  // namespace tarn::backend_supervision
