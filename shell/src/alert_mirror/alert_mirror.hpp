#pragma once
// The owner of the thread that follows the backend's native alerts. It asks the backend every
// `period` for events after the last one it saw (a small local request), and hands each one
// to the UI thread, which posts the notification and tells the pages it did.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "alert_mirror/alert_events.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tarn::alert_mirror {

struct MirrorDeps {
  platform::Platform* platform = nullptr;
  std::function<Result<std::string>()> api_base;  // fails until the backend is healthy
  std::function<std::string()> token;
  std::function<void(const std::string&)> diagnostic;  // called on the UI thread
  std::function<std::int64_t()> now_ms;
  std::chrono::milliseconds period{250};
};

// One GET on 127.0.0.1:port with the local token; the body of a 200 answer.
Result<std::string> loopback_get(std::uint16_t port, const std::string& target, const std::string& token,
                                 std::chrono::milliseconds timeout);

inline constexpr const char* kPostedEvent = "tarn://native-alert-posted";

class AlertMirror {
 public:
  explicit AlertMirror(MirrorDeps deps);
  ~AlertMirror();  // stops and joins the thread
  AlertMirror(const AlertMirror&) = delete;
  AlertMirror& operator=(const AlertMirror&) = delete;

  void start();

  // On the UI thread: posts one event and announces the post to the pages.
  static void show(platform::Platform& platform, const AlertEvent& event, std::int64_t now_ms,
                   const std::function<void(const std::string&)>& diagnostic);

 private:
  void loop();

  MirrorDeps d_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarn::alert_mirror
