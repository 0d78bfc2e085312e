// The doctor's inspection on its worker: the page's other commands answer while it runs, its
// answer reaches the page once, a page closed meanwhile costs nothing, and quitting waits only
// for the inspection already started.
#include "doctor/doctor_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "commands/command_table.hpp"
#include "temp_dir.hpp"
#include "platform/fake/fake_platform.hpp"

namespace tarn::doctor {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Inputs whose first port inspection (the slow lsof) waits until the test lets it finish.
struct SlowInspection {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
  int inspections = 0;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return started >= n; });
  }
  DoctorInputs inputs() {
    DoctorInputs in;
    in.api_base = []() -> Result<std::string> { return std::string("http://127.0.0.1:8123"); };
    in.read_port_owners = [this](const std::string&, uint16_t) -> Result<std::vector<PortOwnerRecord>> {
      std::unique_lock lock(mutex);
      ++inspections;
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return std::vector<PortOwnerRecord>{};
    };
    in.read_process = [](const std::string&) { return std::optional<backend_supervision::ParentAndExecutable>(); };
    in.packaged_backend_paths = [] { return std::vector<std::string>{}; };
    in.health_json = [this](uint16_t) {
      std::lock_guard lock(mutex);
      ++inspections;
      return std::optional<Value>();
    };
    return in;
  }
};

// The page bridge of the fake wired to a command table the way the application wires it.
struct Desktop {
  platform::fake::FakePlatform platform;
  commands::CommandTable table;
  SlowInspection slow;
  DoctorWorker worker{[this](std::stop_token) { return slow.inputs(); }};

  Desktop() {
    table.add_deferred("load_runtime_doctor_context",
                       [this](const Value&, commands::Completion done) { worker.request(std::move(done)); });
    table.add("get_autostart_state", []() -> Result<Value> { return Value{{"enabled", false}}; });
    platform.set_invoke_handler([this](const platform::Invocation& call, const platform::Reply& later) {
      return table.dispatch(call.command, call.args, [later](Result<Value> answer) { later.send(std::move(answer)); });
    });
    platform::WindowSpec spec;
    spec.label = "main";
    EXPECT_TRUE(platform.create_window(spec).ok());
  }
  // Runs the UI queue until the call has an answer or was dropped.
  bool settle(const platform::fake::PageCall& call) {
    for (int i = 0; i < 600 && call.answers.empty() && !call.answer_dropped; ++i) {
      platform.wait_for_job(100ms);
      platform.run_posted_jobs();
    }
    return !call.answers.empty() || call.answer_dropped;
  }
};

TEST(DoctorWorker, OtherCommandsAnswerWhileTheInspectionRunsAndItsAnswerArrivesOnce) {
  Desktop d;
  auto doctor = d.platform.call("main", "load_runtime_doctor_context", Value::object());
  ASSERT_TRUE(d.slow.wait_started(1));
  auto again = d.platform.call("main", "load_runtime_doctor_context", Value::object());
  auto other = d.platform.call("main", "get_autostart_state", Value::object());
  EXPECT_TRUE(doctor->late);
  EXPECT_TRUE(doctor->answers.empty());
  ASSERT_EQ(other->answers.size(), 1u) << "a command called while the doctor is pending answers at once";
  EXPECT_EQ(other->answers[0].value(), (Value{{"enabled", false}}));

  d.slow.release();
  ASSERT_TRUE(d.settle(*doctor));
  ASSERT_TRUE(d.settle(*again));
  d.platform.run_posted_jobs();
  ASSERT_EQ(doctor->answers.size(), 1u);
  ASSERT_TRUE(doctor->answers[0].ok()) << doctor->answers[0].error();
  EXPECT_EQ(doctor->answers[0].value()["apiBase"], "http://127.0.0.1:8123");
  EXPECT_EQ(doctor->answers[0].value()["preflight"]["status"], "no_listener");
  ASSERT_EQ(again->answers.size(), 1u);
  EXPECT_EQ(again->answers[0].value(), doctor->answers[0].value());
}

TEST(DoctorWorker, APageClosedDuringTheInspectionGetsNothingAndNothingBreaks) {
  Desktop d;
  auto doctor = d.platform.call("main", "load_runtime_doctor_context", Value::object());
  ASSERT_TRUE(d.slow.wait_started(1));
  ASSERT_TRUE(d.platform.window("main")->destroy().ok());
  d.slow.release();
  ASSERT_TRUE(d.settle(*doctor));
  EXPECT_TRUE(doctor->answer_dropped);
  EXPECT_TRUE(doctor->answers.empty());
}

TEST(DoctorWorker, StoppingWaitsOnlyForTheInspectionAlreadyStarted) {
  SlowInspection slow;
  auto worker = std::make_unique<DoctorWorker>([&](std::stop_token) { return slow.inputs(); });
  std::promise<Result<Value>> first, queued;
  worker->request([&](Result<Value> r) { first.set_value(std::move(r)); });
  ASSERT_TRUE(slow.wait_started(1));
  worker->request([&](Result<Value> r) { queued.set_value(std::move(r)); });

  std::thread stopper([&] { worker->stop(); });
  // Once a request is refused at once, the stop is under way; the queued request is answered
  // only when the worker has ended, which needs the hung inspection to finish.
  for (;;) {
    auto refused = std::make_shared<std::atomic<bool>>(false);
    worker->request([refused](Result<Value>) { *refused = true; });
    if (*refused) break;
    std::this_thread::sleep_for(1ms);
  }
  auto queued_answer = queued.get_future();
  EXPECT_EQ(queued_answer.wait_for(0ms), std::future_status::timeout) << "stop waits for the started inspection";
  slow.release();
  stopper.join();
  EXPECT_EQ(queued_answer.get().error(), "the runtime doctor stopped because the app is quitting");
  EXPECT_EQ(first.get_future().get().error(), "the runtime doctor stopped because the app is quitting");
  EXPECT_EQ(slow.inspections, 1) << "no inspection starts after the stop";

  std::optional<Result<Value>> after;
  worker->request([&](Result<Value> r) { after = std::move(r); });
  ASSERT_TRUE(after.has_value()) << "a request after the stop is answered at once";
  EXPECT_FALSE(after->ok());
}

// The real inspections with an lsof that hangs: quitting ends it at once instead of waiting out
// its limit.
TEST(DoctorWorker, QuittingKillsAHungInspectionTool) {
  testing::TempDir dir;
  const std::string started = dir / "lsof-started";
  testing::write_file(dir / "lsof", "#!/bin/sh\n: > '" + started + "'\nexec sleep 30\n", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  auto worker = std::make_unique<DoctorWorker>([](std::stop_token stop) {
    return default_doctor_inputs([]() -> Result<std::string> { return std::string("http://127.0.0.1:9"); },
                                 [] { return std::vector<std::string>{}; }, std::move(stop));
  });
  std::promise<Result<Value>> answer;
  // The tool starts after this, so its limit cannot end it before requested + limit.
  const auto requested = std::chrono::steady_clock::now();
  worker->request([&](Result<Value> r) { answer.set_value(std::move(r)); });
  const bool ran = [&] {
    for (int i = 0; i < 600; ++i) {
      if (std::filesystem::exists(started)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }();
  worker->stop();
  const auto stopped = std::chrono::steady_clock::now();
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(ran) << "the stand-in lsof never started";
  EXPECT_LT(stopped - requested, backend_supervision::kInspectionToolLimit) << "quitting waited out the hung tool";
  EXPECT_EQ(answer.get_future().get().error(), "the runtime doctor stopped because the app is quitting");
}

}  // namespace
}  // namespace tarn::doctor
