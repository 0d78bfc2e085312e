#include "backend_supervision/supervisor.hpp"

#include <gtest/gtest.h>

namespace tarn::backend_supervision {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RestartPolicy, BacksOffThenGivesUpAndForgetsOldCrashes) {
  const RestartPolicy policy;
  const Clock::time_point t0{};
  struct Step {
    std::chrono::seconds at;
    bool restart;
    std::size_t attempt;
    std::chrono::milliseconds delay;
  };
  const Step steps[] = {
      {0s, true, 1, 500ms},  {1s, true, 2, 1000ms}, {3s, true, 3, 2000ms},
      {6s, true, 4, 4000ms}, {11s, false, 5, 0ms},  // the fifth crash inside 120 s
  };
  std::deque<Clock::time_point> crashes;
  for (const auto& s : steps) {
    const auto d = decide_restart(crashes, t0 + s.at, policy);
    EXPECT_EQ(d.restart, s.restart) << s.at.count();
    EXPECT_EQ(d.attempt, s.attempt) << s.at.count();
    EXPECT_EQ(d.delay, s.delay) << s.at.count();
  }
  std::deque<Clock::time_point> rare;
  for (int hour = 0; hour < 10; ++hour) {
    const auto d = decide_restart(rare, t0 + std::chrono::hours(hour), policy);
    EXPECT_TRUE(d.restart);
    EXPECT_EQ(d.delay, 500ms) << "a crash an hour after the last one starts the back-off afresh";
  }
}

}  // namespace
}  // namespace tarn::backend_supervision
