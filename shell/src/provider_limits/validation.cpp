#include "provider_limits/validation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "prefs/mode.hpp"
#include "provider_limits/policy.hpp"

namespace tarn::provider_limits {
namespace {

Error socket_error(int err) {
  // A socket timeout surfaces as EAGAIN; report it as the timeout it is.
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
  return fail(std::strerror(err));
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<void> connect_loopback(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return socket_error(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return socket_error(errno);
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(kValidationConnectTimeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return socket_error(errno);
    if (ready == 0) return fail(std::strerror(ETIMEDOUT));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return socket_error(errno);
    if (so_error != 0) return socket_error(so_error);
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return socket_error(errno);
  return {};
}

Result<void> set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(kValidationIoTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((kValidationIoTimeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return socket_error(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return socket_error(errno);
  return {};
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return socket_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_until_closed(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return socket_error(errno);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string validation_request(std::uint16_t port, std::string_view mode, std::string_view token,
                               std::string_view body) {
  std::string out;
  out += "POST /limits/validate-provider-state HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  out += "X-Tarn-Mode: " + std::string(mode) + "\r\n";
  out += "X-Tarn-Local-Token: " + std::string(token) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string validation_body(const json::Value& before_policy, const json::Value& next_policy) {
  // Keys in this order; the sorted object happens to give the same order.
  return "{\"before\":" + json::write_compact(before_policy) + ",\"next\":" + json::write_compact(next_policy) + "}";
}

bool response_approves(std::string_view response) {
  return response.size() >= 13 && (response.starts_with("HTTP/1.1 200 ") || response.starts_with("HTTP/1.0 200 "));
}

Result<void> send_validation_request(std::uint16_t port, std::string_view mode, std::string_view token,
                                     const json::Value& before_policy, const json::Value& next_policy) {
  Socket socket;
  if (socket.fd() < 0) return socket_error(errno);
  if (auto r = connect_loopback(socket.fd(), port); !r) return r;
  if (auto r = set_timeouts(socket.fd()); !r) return r;
  if (auto r = send_all(socket.fd(), validation_request(port, mode, token, validation_body(before_policy, next_policy)));
      !r) {
    return r;
  }
  auto response = read_until_closed(socket.fd());
  if (!response) return fail(response.error());
  if (!json::is_valid_utf8(*response)) return fail("stream did not contain valid UTF-8");
  if (!response_approves(*response)) return fail(kValidationRefused);
  return {};
}

Result<void> validate(std::uint16_t port, std::string_view mode, std::string_view token,
                      const json::Value& current, const json::Value& next) {
  json::Value before = policy_fields(current);
  json::Value after = policy_fields(next);
  if (json::equal(before, after)) return {};
  if (!prefs::is_exact_mode(mode)) return fail(kInvalidSettingsMode);
  return send_validation_request(port, mode, token, before, after);
}

}  // namespace tarn::provider_limits
