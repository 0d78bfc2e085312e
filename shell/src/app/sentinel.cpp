#include "app/sentinel.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "backend_supervision/socket_util.hpp"

namespace tarn::app {

bool is_focus_request(std::string_view received) {
  received = received.substr(0, 64);
  if (received.find(kFocusMessage) != std::string_view::npos) return true;
  return received.size() >= 10 && received.substr(0, 10) == "TARN_FOCUS";
}

Result<core::UniqueFd> bind_sentinel(uint16_t port) { return backend_supervision::listen_loopback(port); }

void send_focus_request(uint16_t port, const FocusRequestTimings& timings) {
  auto socket = backend_supervision::connect_loopback(port, timings.connect);
  if (!socket) return;
  backend_supervision::set_socket_timeouts(socket->get(), std::chrono::milliseconds(0), timings.write);
  (void)backend_supervision::send_all(socket->get(), kFocusMessage);
}

InstanceListener::InstanceListener(core::UniqueFd listener, std::function<void()> on_focus,
                                   std::chrono::milliseconds read_timeout)
    : listener_(std::move(listener)), on_focus_(std::move(on_focus)), read_timeout_(read_timeout) {}

InstanceListener::~InstanceListener() {
  stopping_ = true;
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

void InstanceListener::start() { thread_ = std::thread([this] { serve(); }); }

void InstanceListener::serve() {
  while (!stopping_) {
    core::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      if (stopping_) return;
      continue;
    }
    backend_supervision::set_socket_timeouts(client.get(), read_timeout_, std::chrono::milliseconds(0));
    char buffer[64] = {};
    ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    if (is_focus_request(std::string_view(buffer, static_cast<std::size_t>(n)))) on_focus_();
  }
}

}  // namespace tarn::app
