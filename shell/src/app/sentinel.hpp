#pragma once
// The single-instance sentinel: a loopback listener bound at entry. A later instance that cannot
// bind sends one focus request to it and exits; the first instance serves requests once its
// startup has completed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "core/unique_fd.hpp"

namespace tarn::app {

inline constexpr std::string_view kFocusMessage = "TARN_FOCUS_PRIMARY\n";

// The first 64 bytes of what a client sent: the whole message anywhere, or the 10-byte prefix
// "TARN_FOCUS" at the start.
bool is_focus_request(std::string_view received);

Result<core::UniqueFd> bind_sentinel(uint16_t port);

struct FocusRequestTimings {
  std::chrono::milliseconds connect{600};
  std::chrono::milliseconds write{400};
};
// The second instance's side; every failure is silent.
void send_focus_request(uint16_t port, const FocusRequestTimings& timings = {});

// Serves the listener on its own thread for the life of the process, calling `on_focus` on that
// thread for each focus request. The owner's destructor stops and joins it (tests end it that
// way; the application never does).
class InstanceListener {
 public:
  InstanceListener(core::UniqueFd listener, std::function<void()> on_focus,
                   std::chrono::milliseconds read_timeout = std::chrono::milliseconds(400));
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Throws std::system_error when the thread cannot be created.
  void start();

 private:
  void serve();
  core::UniqueFd listener_;
  std::function<void()> on_focus_;
  std::chrono::milliseconds read_timeout_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tarn::app
