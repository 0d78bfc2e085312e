#include <gtest/gtest.h>

#include "feed/terminal_history.hpp"
#include "support/migrated_db.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

class TerminalHistoryTest : public testing::MigratedDb {};

TEST_F(TerminalHistoryTest, SurvivesARestartAndIdsContinue) {
  std::int64_t last_id = 0;
  {
    DocumentStore docs(path_);
    TerminalFeed feed;
    TerminalHistory history(docs, feed, std::chrono::hours(1));  // only the final save
    for (int i = 0; i < 3; ++i) feed.post(Mode::live, json{{"message", "line " + std::to_string(i)}});
    feed.post(Mode::sandbox, json{{"message", "demo"}});
    last_id = feed.recent(Mode::live, 1).front()["id"].get<std::int64_t>();
  }
  DocumentStore docs(path_);
  TerminalFeed feed(2, 8);  // a smaller history keeps the newest
  TerminalHistory history(docs, feed, std::chrono::hours(1));
  const auto live = feed.recent(Mode::live, 10);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live.front()["message"], "line 1");
  EXPECT_EQ(live.back()["message"], "line 2");
  EXPECT_EQ(feed.recent(Mode::sandbox, 10).size(), 1u);
  feed.post(Mode::live, json{{"message", "after"}});
  EXPECT_GT(feed.recent(Mode::live, 1).front()["id"].get<std::int64_t>(), last_id);
}

TEST_F(TerminalHistoryTest, ADamagedCopyIsDropped) {
  {
    DocumentStore docs(path_);
    docs.put("terminal/live", "{not json", 0);
  }
  DocumentStore docs(path_);
  TerminalFeed feed;
  TerminalHistory history(docs, feed);
  EXPECT_TRUE(feed.recent(Mode::live, 10).empty());
}

}  // namespace
}  // namespace tarn::backend
