#pragma once
// Running a task on the UI thread from another thread and waiting for its value.
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/platform.hpp"

namespace tarn::platform {

// Posts `task` to the UI thread and waits without a time limit for its value. The posted job
// owns the promise: if the loop drops the job unrun, the promise is destroyed with it and the
// wait ends with the "dropped" error instead of hanging. Called on the UI thread itself, the
// task runs inline (waiting there would deadlock).
template <typename F>
auto run_on_ui_thread_wait(Platform& platform, F task) -> Result<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "the task returns a value");
  if (platform.is_ui_thread()) return task();

  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  auto posted = platform.post([promise, task = std::move(task)]() mutable { promise->set_value(task()); });
  if (!posted) return fail("main thread is unavailable: " + posted.error());
  promise.reset();  // from here only the job keeps the promise alive
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("a main-thread startup task was dropped before it finished");
  }
}

}  // namespace tarn::platform
