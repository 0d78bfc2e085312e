#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "app/desktop_app.hpp"
#include "backend_supervision/socket_util.hpp"
#include "commands/command_names.hpp"
#include "core/identity.hpp"
#include "platform/fake/fake_platform.hpp"
#include "temp_dir.hpp"

namespace tarn::app {
namespace {

// The composed application answers every page command by name and the doctor among them; with
// no backend to start it shows one alert and ends with status 1.
TEST(Composition, EveryPageCommandIsRegistered) {
  testing::TempDir tmp;
  AppOptions options;
  std::random_device random;
  for (int i = 0; i < 50; ++i) {
    options.identifier = "dev.tarnmonitor.compose-" + std::to_string(random());
    if (backend_supervision::listen_loopback(core::single_instance_port(options.identifier, "dev.tarnmonitor.desktop"))) break;
  }
  options.production_identifier = "dev.tarnmonitor.desktop";
  options.resource_dir = tmp / "R";
  std::vector<std::string> alerts;
  // The failed start ends the loop and drops the jobs still queued, so the alert waits until
  // the commands have been asked.
  std::mutex asked_mutex;
  std::condition_variable asked_cv;
  bool asked = false;
  options.failure_dialog = [&](const std::string& message) {
    std::unique_lock lock(asked_mutex);
    asked_cv.wait_for(lock, std::chrono::seconds(120), [&] { return asked; });
    alerts.push_back(message);
  };

  std::vector<std::string> missing;
  json::Value doctor;
  platform::fake::FakePlatform* fake = nullptr;
  int status = desktop_main(options, [&]() -> Result<std::unique_ptr<platform::Platform>> {
    auto made = std::make_unique<platform::fake::FakePlatform>();
    made->set_paths({tmp / "support", tmp / "R", tmp / "X", tmp / "X/tarn-monitor-desktop"});
    fake = made.get();
    (void)made->post([&] {
      for (std::string_view name : commands::kCommandNames) {
        auto answer = fake->invoke("main", std::string(name), json::Value::object());
        if (!answer && answer.error() == "Command " + std::string(name) + " not found") missing.emplace_back(name);
      }
      auto unknown = fake->invoke("main", "no_such_command", json::Value::object());
      EXPECT_FALSE(unknown.ok());
      // The doctor answers from its worker, through the UI queue this job is running on.
      auto late = fake->call("main", "load_runtime_doctor_context", json::Value::object());
      EXPECT_TRUE(late->late);
      for (int i = 0; i < 600 && late->answers.empty(); ++i) {
        fake->wait_for_job(std::chrono::milliseconds(100));
        fake->run_posted_jobs();
      }
      ASSERT_EQ(late->answers.size(), 1u);
      if (late->answers.front()) {
        doctor = late->answers.front().value();
      } else {
        ADD_FAILURE() << "the doctor answered an error: " << late->answers.front().error();
      }
      std::lock_guard lock(asked_mutex);
      asked = true;
      asked_cv.notify_all();
    });
    return std::unique_ptr<platform::Platform>(std::move(made));
  });
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(asked) << "the commands were never asked";
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  EXPECT_EQ(doctor["apiBaseSource"], "unavailable");
  EXPECT_EQ(doctor["backendPort"]["status"], "unknown");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts.front().rfind("Packaged backend sidecar not found. Checked: " + (tmp / "R/tarn-backend-onedir/tarn-backend"), 0), 0u)
      << alerts.front();
}

}  // namespace
}  // namespace tarn::app
