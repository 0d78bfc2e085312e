#pragma once
// The single-instance guard and sentinel.
//
// The guard is a Linux abstract Unix socket named after the identifier and the user: only a
// running instance of this identity can hold that name, so a start that finds it taken really
// meets a Tarn instance. The loopback TCP sentinel port (45777 for the production identity) is
// kept for peers that knock there; it lies inside Linux's ephemeral port range, where any
// outgoing connection may hold it, so a taken port only costs that door, never the start.
// A later instance sends one focus request to the guard and exits; the first instance serves
// requests on both once its startup has completed.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "core/unique_fd.hpp"

namespace tarn::app {

inline constexpr std::string_view kFocusMessage = "TARN_FOCUS_PRIMARY\n";

// The first 64 bytes of what a client sent: the whole message anywhere, or the 10-byte prefix
// "TARN_FOCUS" at the start.
bool is_focus_request(std::string_view received);

// The abstract socket name (without the leading NUL byte).
std::string instance_guard_name(std::string_view identifier, uid_t uid);

struct GuardBind {
  core::UniqueFd listener;  // valid: this process is the first instance
  bool held_elsewhere = false;  // the name is taken (a running instance, or a squatter)
  std::string error;            // neither: why the guard could not be made
};
GuardBind bind_instance_guard(std::string_view identifier);

struct FocusRequestTimings {
  std::chrono::milliseconds connect{600};
  std::chrono::milliseconds write{400};
};

enum class HandOver { Delivered, NoAnswer, OtherUser };
// The second instance's side: the focus request to whoever holds the guard, refused when that
// holder runs as another user.
HandOver hand_over_focus(std::string_view identifier, const FocusRequestTimings& timings = {});
// What a second start prints when the hand-over did not happen (it then exits 1).
std::string hand_over_failure_text(HandOver outcome, std::string_view identifier);

// A start that found the guard taken or could not make it: 0 after handing the focus request to
// the running instance, otherwise 1 with the reason on standard error (never a silent end).
int guard_exit_status(const GuardBind& guard, std::string_view identifier);

// The loopback TCP sentinel.
Result<core::UniqueFd> bind_sentinel(uint16_t port);
void send_focus_request(uint16_t port, const FocusRequestTimings& timings = {});

// Serves the listeners on its own thread for the life of the process, calling `on_focus` on that
// thread for each focus request. The owner's destructor stops and joins it (tests end it that
// way; the application never does). An accept that fails for want of descriptors or memory
// leaves the connection queued, so the thread waits a little before trying again instead of
// spinning on it.
class InstanceListener {
 public:
  InstanceListener(std::vector<core::UniqueFd> listeners, std::function<void()> on_focus,
                   std::chrono::milliseconds read_timeout = std::chrono::milliseconds(400));
  InstanceListener(core::UniqueFd listener, std::function<void()> on_focus,
                   std::chrono::milliseconds read_timeout = std::chrono::milliseconds(400));
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Throws std::system_error when the thread cannot be created.
  void start();
  int accept_failures() const { return accept_failures_.load(); }

 private:
  void serve();
  std::vector<core::UniqueFd> listeners_;
  std::function<void()> on_focus_;
  std::chrono::milliseconds read_timeout_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accept_failures_{0};
  core::UniqueFd wake_read_, wake_write_;
  std::thread thread_;
};

}  // namespace tarn::app
