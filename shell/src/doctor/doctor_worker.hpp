#pragma once
// The doctor's inspection on a thread of its own: it starts lsof and ps and asks the backend's
// /health, each limited to a few seconds, so it must not run on the UI thread. Requests that
// arrive while a run is in progress are answered together by the next run, so a page that asks
// again never waits for more than two runs.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "doctor/doctor.hpp"
#include "json/json.hpp"

namespace tarn::doctor {

class DoctorWorker {
 public:
  // Called once per request; the answer comes from the worker thread.
  using Answer = std::function<void(Result<json::Value>)>;

  // `inputs` is called on the worker thread at the start of each run, with the worker's stop
  // request for the tools the inspections run.
  explicit DoctorWorker(std::function<DoctorInputs(std::stop_token)> inputs);
  ~DoctorWorker();  // stop()
  DoctorWorker(const DoctorWorker&) = delete;
  DoctorWorker& operator=(const DoctorWorker&) = delete;

  // Any thread. Queues a request; after stop() it is answered at once with an error.
  void request(Answer answer);
  // Any thread but the worker's. Waiting requests and the run in progress are answered with an
  // error; the run skips its remaining inspections, so this waits at most for the one
  // inspection already started (whose tool the stop request ends, if the inputs pass it on).
  void stop();

 private:
  void run(std::stop_token stop);

  std::function<DoctorInputs(std::stop_token)> inputs_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Answer> waiting_;
  bool stopped_ = false;
  std::jthread thread_;  // last: it starts once everything above exists
};

// The inputs with every inspection skipped (reported unavailable) once `stop` is requested.
DoctorInputs stoppable(DoctorInputs inputs, std::stop_token stop);

}  // namespace tarn::doctor
