#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_platform.hpp"
#include "platform/ui_wait.hpp"

namespace tarn::platform {
namespace {

using fake::FakePlatform;

TEST(UiWait, WorkerGetsTheValueComputedOnTheUiThread) {
  FakePlatform p;
  std::thread::id ran_on;
  Result<int> got = fail("not run");
  std::thread worker([&] {
    got = run_on_ui_thread_wait(p, [&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
  });
  ASSERT_TRUE(p.wait_for_job(std::chrono::seconds(30)));
  EXPECT_EQ(p.run_posted_jobs(), 1U);
  worker.join();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(UiWait, ReportsAClosedQueueAndADroppedJob) {
  FakePlatform closed;
  closed.close_job_queue("event loop has ended");
  Result<int> refused = fail("not run");
  std::thread([&] { refused = run_on_ui_thread_wait(closed, [] { return 1; }); }).join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "main thread is unavailable: event loop has ended");

  FakePlatform dropping;
  Result<int> dropped = fail("not run");
  std::thread worker([&] { dropped = run_on_ui_thread_wait(dropping, [] { return 1; }); });
  ASSERT_TRUE(dropping.wait_for_job(std::chrono::seconds(30)));
  dropping.drop_posted_jobs();
  worker.join();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), "a main-thread startup task was dropped before it finished");
}

TEST(UiWait, RunsInlineOnTheUiThread) {
  FakePlatform p;
  auto got = run_on_ui_thread_wait(p, [] { return std::string("inline"); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "inline");
  EXPECT_EQ(p.pending_jobs(), 0U);
}

TEST(FakeRunLoop, ServesPostedJobsUntilExitAndDropsTheRest) {
  FakePlatform p;
  std::vector<RunEventKind> seen;
  p.set_run_event_handler([&](const RunEvent& e) { seen.push_back(e.kind); });
  Result<int> from_worker = fail("not run");
  std::thread worker;
  const int status = p.run([&]() -> Result<void> {
    worker = std::thread([&] {
      from_worker = run_on_ui_thread_wait(p, [] { return 7; });
      p.request_exit(3);
    });
    return {};
  });
  worker.join();
  EXPECT_EQ(status, 3);
  ASSERT_TRUE(from_worker.ok());
  EXPECT_EQ(*from_worker, 7);
  EXPECT_EQ(seen, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::ExitRequested, RunEventKind::Exit}));
  EXPECT_FALSE(p.post([] {}).ok()) << "posting after the loop ended must fail";
}

TEST(FakeRunLoop, FailedSetupEndsWithStatusOne) {
  FakePlatform p;
  EXPECT_EQ(p.run([]() -> Result<void> { return fail("no worker"); }), 1);
}

}  // namespace
}  // namespace tarn::platform
