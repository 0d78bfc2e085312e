#pragma once
// What ends the backend from outside: SIGTERM or SIGINT, and the owner process (the shell)
// exiting. One thread waits for each, asleep until it happens: nothing wakes them on a timer.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace tarn::backend {

class StopWatch {
 public:
  // Blocks the watched signals in the calling thread, and so in every thread it starts
  // afterwards; call it before any other thread exists.
  static void block_signals();

  // `stop` gets the reason, once per event, on a watcher thread.
  StopWatch(std::function<void(const char* why)> stop, std::optional<pid_t> owner);
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  // Ends both watchers (idempotent); not from one of them.
  void end();

 private:
  void watch_signals();
  void watch_owner(pid_t owner);

  std::function<void(const char*)> stop_;
  int wake_fd_ = -1;                     // ends the owner's watch
  std::atomic<bool> ending_{false};
  std::atomic<bool> signals_done_{false};
  std::thread signals_, owner_;
};

}  // namespace tarn::backend
