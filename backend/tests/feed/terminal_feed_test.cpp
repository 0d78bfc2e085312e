#include <gtest/gtest.h>

#include <thread>

#include "feed/terminal_feed.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

TEST(TerminalFeed, HistoryIsBoundedAndPerMode) {
  TerminalFeed feed(3, 8);
  for (int i = 0; i < 5; ++i) feed.post(Mode::live, json{{"message", std::to_string(i)}});
  feed.post(Mode::sandbox, json{{"message", "demo"}});
  const auto live = feed.recent(Mode::live, 10);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live.front()["message"], "2");
  EXPECT_EQ(live.back()["message"], "4");
  EXPECT_EQ(live.back()["mode"], "live");
  EXPECT_GT(live.back()["id"].get<int>(), live.front()["id"].get<int>());
  EXPECT_EQ(feed.recent(Mode::sandbox, 10).size(), 1u);
  EXPECT_TRUE(feed.recent(Mode::showcase, 10).empty());
}

TEST(TerminalFeed, SlowSubscriberIsCutOffWithoutBlockingTheOthers) {
  TerminalFeed feed(400, 4);
  auto slow = feed.subscribe(Mode::live);
  auto fast = feed.subscribe(Mode::live);
  auto other_mode = feed.subscribe(Mode::showcase);
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) {
    feed.post(Mode::live, json{{"message", std::to_string(i)}});  // never waits for a reader
    auto m = fast->next(std::chrono::milliseconds(0));
    ASSERT_TRUE(m.has_value());
    got.push_back(*m);
  }
  EXPECT_EQ(got.size(), 10u);
  EXPECT_TRUE(slow->overflowed());
  EXPECT_TRUE(slow->ended());
  EXPECT_FALSE(slow->next(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(fast->ended());
  EXPECT_FALSE(other_mode->next(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(feed.subscriber_count(), 2u);  // the cut-off one is gone
}

TEST(TerminalFeed, WaitingReaderWakesOnPostAndOnClose) {
  TerminalFeed feed;
  auto sub = feed.subscribe(Mode::live);
  std::thread poster([&] { feed.post(Mode::live, json{{"message", "hello"}}); });
  auto m = sub->next(std::chrono::seconds(10));
  poster.join();
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->find("\"hello\""), std::string::npos);
  std::thread closer([&] { feed.close(); });
  EXPECT_FALSE(sub->next(std::chrono::seconds(10)).has_value());
  closer.join();
  EXPECT_TRUE(sub->ended());
  EXPECT_TRUE(feed.subscribe(Mode::live)->ended());  // after close nothing subscribes
}

}  // namespace
}  // namespace tarn::backend
