#include "app/sentinel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "backend_supervision/socket_util.hpp"

namespace tarn::app {
namespace {

sockaddr_un guard_address(std::string_view identifier, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = instance_guard_name(identifier, ::getuid());
  const std::size_t n = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), n);  // sun_path[0] == 0: the abstract namespace
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return address;
}

bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

bool is_focus_request(std::string_view received) {
  received = received.substr(0, 64);
  if (received.find(kFocusMessage) != std::string_view::npos) return true;
  return received.size() >= 10 && received.substr(0, 10) == "TARN_FOCUS";
}

std::string instance_guard_name(std::string_view identifier, uid_t uid) {
  return "tarn-monitor/" + std::string(identifier) + "/" + std::to_string(uid);
}

GuardBind bind_instance_guard(std::string_view identifier) {
  GuardBind out;
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    out.error = std::strerror(errno);
    return out;
  }
  socklen_t length = 0;
  sockaddr_un address = guard_address(identifier, length);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE) out.held_elsewhere = true;
    else out.error = std::strerror(errno);
    return out;
  }
  if (::listen(fd.get(), 16) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  out.listener = std::move(fd);
  return out;
}

HandOver hand_over_focus(std::string_view identifier, const FocusRequestTimings& timings) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return HandOver::NoAnswer;
  socklen_t length = 0;
  sockaddr_un address = guard_address(identifier, length);
  // A Unix connect completes at once or fails (a full backlog blocks; the send timeout bounds it).
  backend_supervision::set_socket_timeouts(fd.get(), timings.connect, timings.connect);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return HandOver::NoAnswer;
  ucred peer{};
  socklen_t peer_length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0) return HandOver::NoAnswer;
  if (peer.uid != ::getuid()) return HandOver::OtherUser;
  backend_supervision::set_socket_timeouts(fd.get(), std::chrono::milliseconds(0), timings.write);
  return backend_supervision::send_all(fd.get(), kFocusMessage) ? HandOver::Delivered : HandOver::NoAnswer;
}

std::string hand_over_failure_text(HandOver outcome, std::string_view identifier) {
  const std::string name = "@" + instance_guard_name(identifier, ::getuid());
  if (outcome == HandOver::OtherUser) {
    return "Tarn-Monitor did not start: its single-instance socket " + name +
           " is held by a process of another user, so this start cannot tell whether Tarn already runs. "
           "Stop that process (ss -xlp | grep tarn-monitor names it) and start again.";
  }
  return "Tarn-Monitor did not start: another Tarn instance holds " + name +
         " but did not take the request to show its window. If it hangs, stop it and start again.";
}

int guard_exit_status(const GuardBind& guard, std::string_view identifier) {
  std::string text;
  if (guard.held_elsewhere) {
    const HandOver outcome = hand_over_focus(identifier);
    if (outcome == HandOver::Delivered) return 0;
    text = hand_over_failure_text(outcome, identifier);
  } else {
    text = "Tarn-Monitor did not start: its single-instance socket could not be made: " + guard.error;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

Result<core::UniqueFd> bind_sentinel(uint16_t port) { return backend_supervision::listen_loopback(port); }

void send_focus_request(uint16_t port, const FocusRequestTimings& timings) {
  auto socket = backend_supervision::connect_loopback(port, timings.connect);
  if (!socket) return;
  backend_supervision::set_socket_timeouts(socket->get(), std::chrono::milliseconds(0), timings.write);
  (void)backend_supervision::send_all(socket->get(), kFocusMessage);
}

InstanceListener::InstanceListener(std::vector<core::UniqueFd> listeners, std::function<void()> on_focus,
                                   std::chrono::milliseconds read_timeout)
    : listeners_(std::move(listeners)), on_focus_(std::move(on_focus)), read_timeout_(read_timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  wake_read_ = core::UniqueFd(fds[0]);
  wake_write_ = core::UniqueFd(fds[1]);
}

InstanceListener::InstanceListener(core::UniqueFd listener, std::function<void()> on_focus,
                                   std::chrono::milliseconds read_timeout)
    : InstanceListener(
          [&] {
            std::vector<core::UniqueFd> one;
            one.push_back(std::move(listener));
            return one;
          }(),
          std::move(on_focus), read_timeout) {}

InstanceListener::~InstanceListener() {
  stopping_ = true;
  if (wake_write_.valid()) (void)!::write(wake_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
}

void InstanceListener::start() { thread_ = std::thread([this] { serve(); }); }

void InstanceListener::serve() {
  std::vector<pollfd> watched;
  for (const auto& l : listeners_) {
    if (l.valid()) watched.push_back({l.get(), POLLIN, 0});
  }
  watched.push_back({wake_read_.get(), POLLIN, 0});
  int pause_ms = -1;
  while (!stopping_) {
    for (auto& w : watched) w.revents = 0;
    const int ready = ::poll(watched.data(), watched.size(), pause_ms);
    if (stopping_) return;
    if (ready < 0 && errno != EINTR) return;
    pause_ms = -1;
    for (std::size_t i = 0; i + 1 < watched.size(); ++i) {
      if ((watched[i].revents & POLLIN) == 0) continue;
      core::UniqueFd client(::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) {
        ++accept_failures_;
        // The connection stays queued and poll() keeps reporting it: back off instead of spinning.
        if (out_of_resources(errno)) pause_ms = 100;
        watched[i].events = pause_ms > 0 ? 0 : POLLIN;
        continue;
      }
      watched[i].events = POLLIN;
      backend_supervision::set_socket_timeouts(client.get(), read_timeout_, std::chrono::milliseconds(0));
      char buffer[64] = {};
      ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      if (is_focus_request(std::string_view(buffer, static_cast<std::size_t>(n)))) on_focus_();
    }
    if (pause_ms < 0) {
      for (auto& w : watched) w.events = POLLIN;
    }
  }
}

}  // namespace tarn::app
