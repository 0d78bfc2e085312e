/*
 * Runs the doctor on one worker thread and hands each result to the callbacks that asked for it.
 * request() queues a callback under the mutex, and run() takes the whole queue, builds one context
 * and answers the batch with it. stop() ends the thread and then answers what is still queued.
 * Callbacks are called with the mutex released, so they may call request() themselves.
 */
#include "doctor/doctor_worker.hpp"

#include <exception>
#include <utility>

namespace tarn::doctor {
namespace {

const char* const kStopped = "the runtime doctor stopped because the app is quitting";

void answer_all(std::vector<DoctorWorker::Answer>& answers, const Result<json::Value>& value) {
  for (auto& answer : answers) answer(value);
  answers.clear();
}

}  // namespace

// Checks the token before each inspection. A skipped listener read returns an error and not an
// empty list, which would read as "no listener".
DoctorInputs stoppable(DoctorInputs in, std::stop_token stop) {
  in.read_port_owners = [inner = std::move(in.read_port_owners), stop](const std::string& host, uint16_t port)
      -> Result<std::vector<PortOwnerRecord>> {
    if (stop.stop_requested()) return fail(kStopped);
    return inner(host, port);
  };
  in.read_process = [inner = std::move(in.read_process), stop](const std::string& pid)
      -> std::optional<backend_supervision::ParentAndExecutable> {
    if (stop.stop_requested()) return std::nullopt;
    return inner(pid);
  };
  in.health_json = [inner = std::move(in.health_json), stop](uint16_t port) -> std::optional<json::Value> {
    if (stop.stop_requested()) return std::nullopt;
    return inner(port);
  };
  return in;
}

DoctorWorker::DoctorWorker(std::function<DoctorInputs(std::stop_token)> inputs)
    : inputs_(std::move(inputs)), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

DoctorWorker::~DoctorWorker() { stop(); }

// The stopped_ check and the push share one lock, so a request is either queued before stop()
// collects the leftovers or refused here, on the caller's thread.
void DoctorWorker::request(Answer answer) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      waiting_.push_back(std::move(answer));
      wake_.notify_one();
      return;
    }
  }
  answer(fail(kStopped));
}

void DoctorWorker::stop() {
  thread_.request_stop();  // first: a request refused for the stop finds the inspections skipped
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // A later call, such as the destructor's after an explicit stop(), finds the thread already
  // joined.
  if (thread_.joinable()) thread_.join();
  std::vector<Answer> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(waiting_);
  }
  answer_all(left, fail(kStopped));
}

void DoctorWorker::run(std::stop_token stop) {
  for (;;) {
    std::vector<Answer> batch;
    {
      std::unique_lock lock(mutex_);
      // The token also ends the wait, so stop() needs no notify.
      wake_.wait(lock, stop, [&] { return !waiting_.empty(); });
      if (stop.stop_requested()) return;  // stop() answers whoever still waits
      batch.swap(waiting_);
    }
    // Stays in place if the stop arrives during the run, so a context with skipped inspections is
    // not passed off as a result.
    Result<json::Value> value = fail(kStopped);
    // An exception leaving the thread function would terminate the process, so it becomes an error
    // answer.
    try {
      auto context = build_runtime_doctor_context(stoppable(inputs_(stop), stop));
      if (!stop.stop_requested()) value = json::to_value(to_json(context));
    } catch (const std::exception& e) {
      value = fail(std::string("the runtime doctor failed: ") + e.what());
    }
    answer_all(batch, value);
  }
}

}  // namespace tarn::doctor
