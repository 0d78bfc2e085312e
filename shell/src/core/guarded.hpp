#pragma once
// A value behind its own lock, with the "poisoned" mark of a holder that failed: when an
// exception leaves a Lock's scope, the value may be half updated, and later holders are told.
// Each caller decides what the mark means for it (refuse, or carry on with the content).
#include <exception>
#include <mutex>
#include <utility>

namespace tarn::core {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& owner)
        : owner_(owner), held_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // Runs before `held_` releases the mutex.
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    // Whether an earlier holder failed; the content is still reachable.
    bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    Guarded& owner_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace tarn::core
