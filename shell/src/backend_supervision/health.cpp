#include "backend_supervision/health.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "backend_supervision/socket_util.hpp"

namespace tarn::backend_supervision {

std::string health_request(uint16_t port) {
  return "GET /health HTTP/1.1\r\nHost: " + std::string(kLoopbackHost) + ":" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

std::optional<std::string> health_exchange(uint16_t port, std::chrono::milliseconds connect_timeout,
                                           std::chrono::milliseconds read_timeout,
                                           std::chrono::milliseconds write_timeout) {
  auto socket = connect_loopback(port, connect_timeout);
  if (!socket) return std::nullopt;
  set_socket_timeouts(socket->get(), read_timeout, write_timeout);
  if (!send_all(socket->get(), health_request(port))) return std::nullopt;
  std::string response;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(socket->get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      response.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return response;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::string first_response_line(const std::string& response) {
  std::string line = response.substr(0, response.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<json::Value> response_json_body(const std::string& response) {
  std::size_t split = response.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  std::string body = response.substr(split + 4);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t start = 0, end = body.size();
  while (start < end && is_space(body[start])) ++start;
  while (end > start && is_space(body[end - 1])) --end;
  auto parsed = json::parse(body.substr(start, end - start));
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
  auto response = health_exchange(port, milliseconds(300), milliseconds(800), milliseconds(500));
  if (!response || !json::is_valid_utf8(*response)) return std::nullopt;
  return response_json_body(*response);
}

}  // namespace tarn::backend_supervision
