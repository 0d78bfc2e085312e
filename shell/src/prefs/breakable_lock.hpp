#pragma once
// A mutual-exclusion lock that is marked broken when a holder leaves by an exception, so that
// later callers are refused instead of working on state a failed holder may have left half
// done.
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/result.hpp"

namespace tarn::prefs {

class BreakableLock {
 public:
  // Runs `body` while holding the lock and returns its result; a broken lock is released at
  // once and `broken_text` is returned instead. `body` returns a tarn::Result.
  template <typename F>
  auto run(const std::string& broken_text, F&& body) -> std::invoke_result_t<F> {
    std::unique_lock<std::mutex> held(mutex_);
    if (broken_) return fail(broken_text);
    // Declared after `held`, so it runs while the lock is still held.
    struct Breaker {
      BreakableLock& lock;
      int exceptions = std::uncaught_exceptions();
      ~Breaker() {
        if (std::uncaught_exceptions() > exceptions) lock.broken_ = true;
      }
    } breaker{*this};
    return body();
  }

  bool broken() {
    std::lock_guard<std::mutex> held(mutex_);
    return broken_;
  }
  // What an abnormal end of a holder does; also lets tests reach the broken state.
  void mark_broken() {
    std::lock_guard<std::mutex> held(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
};

}  // namespace tarn::prefs
