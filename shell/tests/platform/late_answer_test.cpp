// Answers that come later, from another thread: one answer per call however many are given,
// an error when the answer is lost, and a page that went away meanwhile gets nothing.
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_platform.hpp"
#include "platform/reply.hpp"

namespace tarn::platform {
namespace {

using json::Value;

TEST(Reply, TheFirstAnswerWinsAndALostOneBecomesAnError) {
  std::vector<Result<Value>> got;
  auto sink = [&](Result<Value> r) { got.push_back(std::move(r)); };
  {
    const Reply reply(sink);
    const Reply copy = reply;
    EXPECT_FALSE(reply.answered());
    std::thread worker([copy] { EXPECT_TRUE(copy.send(Value("first"))); });
    worker.join();
    EXPECT_FALSE(reply.send(Value("second")));
    EXPECT_TRUE(reply.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value(), "first");

  got.clear();
  Reply::Watch watch = [&] {
    const Reply dropped(sink);
    return dropped.watch();
  }();
  ASSERT_EQ(got.size(), 1u) << "the last copy went unanswered";
  EXPECT_EQ(got[0].error(), "the command ended without an answer");
  EXPECT_FALSE(watch.send(Value("late"))) << "a watch does not keep the call open";
  EXPECT_EQ(got.size(), 1u);

  got.clear();
  {
    const Reply answered_elsewhere(sink);
    answered_elsewhere.discard();
    EXPECT_FALSE(answered_elsewhere.send(Value("x")));
  }
  EXPECT_TRUE(got.empty());
}

// The fake's bridge with one command that answers now and one that keeps its reply.
struct Bridge {
  fake::FakePlatform platform;
  std::vector<Reply> kept;
  Bridge() {
    platform.set_invoke_handler([this](const Invocation& call, const Reply& later) -> std::optional<Result<Value>> {
      if (call.command == "now") return Result<Value>(Value("quick"));
      kept.push_back(later);
      return std::nullopt;
    });
    WindowSpec spec;
    spec.label = "main";
    EXPECT_TRUE(platform.create_window(spec).ok());
  }
};

TEST(FakeBridge, ALateAnswerReachesThePageOnceThroughTheUiQueue) {
  Bridge b;
  auto slow = b.platform.call("main", "slow", Value::object());
  auto quick = b.platform.call("main", "now", Value::object());
  EXPECT_TRUE(slow->late);
  EXPECT_TRUE(slow->answers.empty());
  ASSERT_EQ(quick->answers.size(), 1u) << "another command answers while the slow one is pending";
  EXPECT_EQ(quick->answers[0].value(), "quick");
  EXPECT_EQ(b.platform.invoke("main", "slow", Value::object()).error(), "command slow answers later");

  std::thread worker([reply = b.kept.front()] {
    reply.send(Value("done"));
    reply.send(Value("again"));
  });
  worker.join();
  EXPECT_TRUE(slow->answers.empty()) << "nothing reaches the page off the UI thread";
  b.platform.run_posted_jobs();
  ASSERT_EQ(slow->answers.size(), 1u);
  EXPECT_EQ(slow->answers[0].value(), "done");
  EXPECT_FALSE(slow->answer_dropped);
}

TEST(FakeBridge, APageClosedMeanwhileDropsTheAnswerAndTheDeadlineEndsTheWait) {
  Bridge b;
  auto closed = b.platform.call("main", "slow", Value::object());
  ASSERT_TRUE(b.platform.window("main")->destroy().ok());
  b.kept.front().send(Value("late"));
  b.platform.run_posted_jobs();
  EXPECT_TRUE(closed->answers.empty());
  EXPECT_TRUE(closed->answer_dropped);

  WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(b.platform.create_window(spec).ok());
  auto forgotten = b.platform.call("main", "slow", Value::object());
  auto answered = b.platform.call("main", "slow", Value::object());
  b.kept.back().send(Value("in time"));
  EXPECT_EQ(b.platform.expire_late_answers(), 1u) << "only the unanswered call was still waiting";
  b.platform.run_posted_jobs();
  ASSERT_EQ(forgotten->answers.size(), 1u);
  EXPECT_EQ(forgotten->answers[0].error(), "command slow did not answer within 30 s");
  b.kept[1].send(Value("too late"));
  b.platform.run_posted_jobs();
  EXPECT_EQ(forgotten->answers.size(), 1u);
  ASSERT_EQ(answered->answers.size(), 1u);
  EXPECT_EQ(answered->answers[0].value(), "in time");

  // A handler that lets go of its reply without answering still ends the page's wait.
  auto abandoned = b.platform.call("main", "slow", Value::object());
  b.kept.clear();
  b.platform.run_posted_jobs();
  ASSERT_EQ(abandoned->answers.size(), 1u);
  EXPECT_EQ(abandoned->answers[0].error(), "the command ended without an answer");
}

}  // namespace
}  // namespace tarn::platform
