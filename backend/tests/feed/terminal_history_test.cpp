#include <gtest/gtest.h>

#include "feed/terminal_history.hpp"
#include "proxy_host/core_proxy_host.hpp"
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

// A proxied call's line in the feed says what it cost, however little, and marks a floor.
TEST_F(TerminalHistoryTest, ACallsLineShowsItsCostToItsOwnPrecision) {
  UsageStore store(path_);
  TerminalFeed feed;
  FeedingSink sink(store, feed);
  const struct {
    double cost;
    bool partial;
    const char* shown;
  } cases[] = {{0.0000347, false, " $0.000035 "}, {0.0125, false, " $0.0125 "}, {0.00347, true, " \xE2\x89\xA5$0.0035 "}};
  for (const auto& c : cases) {
    UsageRow row;
    row.provider = "openai";
    row.model = "gpt-6";
    row.status = 200;
    row.cost_usd = c.cost;
    row.cost_partial = c.partial;
    sink.record(row);
    const std::string line = feed.recent(Mode::live, 1).front()["message"];
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
  }
  store.stop();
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
