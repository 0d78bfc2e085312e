/*
 * Seeds usage rows into a migrated database, reads them through UsageQueries and StatsService, and
 * checks the JSON that comes out: totals, monthly cycle, spending per day, burn rate and time
 * series. Each test passes its own "now", so results do not depend on the clock. A missing cost
 * has to stay distinguishable from zero throughout. The series tests repeat in several time zones,
 * which must be set before any local time is computed. The last test checks the burn levels
 * without a database.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <filesystem>

#include "stats/burn.hpp"
#include "stats/cycle.hpp"
#include "stats/stats_service.hpp"
#include "storage/schema.hpp"
#include "storage/usage_store.hpp"
#include "support/migrated_db.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

// Takes a calendar month from 1 to 12 and returns epoch milliseconds. With tm_isdst at -1, mktime
// works out itself whether summer time applies; a fixed 0 would shift summer dates by an hour. The
// result depends on the zone in force at the call.
std::int64_t local_time(int y, int mon, int d, int h, int min) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

class StatsTest : public testing::MigratedDb {
 protected:
  // Every row carries 150 tokens in total and a latency of 400 ms, the figures that the tpm,
  // latency and burn checks build on.
  static UsageRow at(std::int64_t t, std::optional<double> cost, Mode mode = Mode::live, const char* provider = "openai") {
    UsageRow r;
    r.time_ms = t;
    r.mode = mode;
    r.provider = provider;
    r.model = "gpt-4o";
    r.input_tokens = 100;
    r.output_tokens = 50;
    r.cost_usd = cost;
    r.latency_ms = 400;
    r.status = 200;
    return r;
  }

  // An empty, migrated database again (for tests that loop over cases).
  void fresh_db() {
    // Deletes the file, so no reader from an earlier case may still be in use. The loops below
    // declare theirs inside the loop body, which ends them before the next call.
    std::filesystem::remove(path_);
    Database db(path_);
    migrate(db);
  }

  json settings_ = json{{"budget_limit", 10}, {"warning_limit", 8}, {"budget_enforcement_enabled", true}};
};

TEST_F(StatsTest, CheapCallsKeepTheirCost) {
  const std::int64_t now = local_time(2026, 12, 15, 12, 0);
  seed({at(now - 60'000, 0.0000345), at(now - 120'000, 0.1), at(now - 180'000, 0.2)});
  UsageQueries q(path_);
  StatsService s(q, StatsInputs{[&](Mode) { return settings_; }, nullptr, nullptr});
  // Exact comparison on purpose: rounding the sum to four decimals would give 0.3 and lose the
  // cheap call altogether.
  EXPECT_EQ(s.stats(Mode::live, Source::api, now)["total_cost"].get<double>(), 0.3000345);
}

TEST_F(StatsTest, KnownUnknownAndTheMonthCycle) {
  const std::int64_t now = local_time(2026, 12, 15, 12, 0);
  UsageRow attributed = at(now - 30'000, 0.5);
  attributed.project = "apollo";
  seed({at(now - 10 * 60'000, 1.25), at(now - 20 * 60'000, std::nullopt), attributed,
        at(local_time(2026, 11, 30, 23, 30), 5.0),            // last month: total, not the cycle
        at(now - 60'000, 100.0, Mode::sandbox)});             // demo rows never count as live
  UsageQueries q(path_);
  StatsService s(q, StatsInputs{[&](Mode) { return settings_; }, nullptr, nullptr});
  const json st = s.stats(Mode::live, Source::api, now);
  // The live rows with a price add up to 1.25 + 0.5 + 5.0 = 6.75. The row without a price still
  // counts as a request, which makes four, and marks the total as partial.
  EXPECT_DOUBLE_EQ(st["total_cost"].get<double>(), 6.75);
  EXPECT_EQ(st["cost_partial"], true);
  EXPECT_EQ(st["cost_known_rows"], 3);
  EXPECT_EQ(st["cost_unknown_rows"], 1);
  EXPECT_EQ(st["total_requests"], 4);
  // Only the row from 30 seconds ago lies within the last minute, so the rate is one request and
  // its 150 tokens.
  EXPECT_EQ(st["rpm"], 1);
  EXPECT_EQ(st["tpm"], 150);
  EXPECT_EQ(st["latency"], 400);
  const json& cycle = st["tarn_budget_cycle"];
  // The November row drops out of the cycle, leaving 1.25 + 0.5.
  EXPECT_DOUBLE_EQ(cycle["spend_usd"].get<double>(), 1.75);
  EXPECT_EQ(cycle["spend_known_rows"], 2);
  EXPECT_EQ(cycle["spend_unknown_rows"], 1);
  EXPECT_EQ(cycle["cycle_start"], local_time(2026, 12, 1, 0, 0));
  EXPECT_EQ(cycle["reset_date"], "2027-01-01");
  EXPECT_EQ(st["providers"]["openai"]["requests"], 4);
  EXPECT_EQ(st["project_spend"], (json{{"apollo", {{"requests", 1}, {"tokens", 150}, {"blocked_requests", 0}, {"cost", 0.5},
                                                   {"cost_partial", false}, {"cost_known_rows", 1}, {"cost_unknown_rows", 0}}}}));
  EXPECT_EQ(st["flight_rules"]["mode_label"], "STANDARD BLOCKING");
  EXPECT_EQ(s.stats(Mode::sandbox, Source::api, now)["total_requests"], 1);
  EXPECT_EQ(s.stats(Mode::live, Source::frontier, now)["total_requests"], 0);
}

TEST_F(StatsTest, UnknownIsNeverZero) {
  const std::int64_t now = local_time(2026, 12, 15, 12, 0);
  seed({at(now - 60'000, std::nullopt)});
  UsageQueries q(path_);
  // No callbacks are supplied at all, so the service has to work without settings.
  StatsService s(q, StatsInputs{});
  const json st = s.stats(Mode::live, Source::api, now);
  EXPECT_FALSE(st.contains("total_cost"));  // unknown, not $0
  const json rows = s.spending(Mode::live, Source::api, now, 3)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  const json& today = rows.back();
  EXPECT_EQ(today["day"], "2026-12-15");
  EXPECT_TRUE(today["amount"].is_null());
  EXPECT_EQ(today["amount_unknown_rows"], 1);
  EXPECT_EQ(rows[0]["day"], "2026-12-13");
  EXPECT_EQ(rows[0]["amount"], 0.0);  // a day without rows is known to be zero
  EXPECT_EQ(rows[0]["amount_partial"], false);
  const json replay = s.replay(Mode::live, 1);
  ASSERT_EQ(replay["entries"].size(), 1u);
  EXPECT_TRUE(replay["entries"][0]["cost"].is_null());
}

TEST_F(StatsTest, SpendingRowsAndBurnRate) {
  const std::int64_t now = local_time(2026, 12, 15, 12, 0);
  // The first two rows are two minutes apart but on either side of local midnight, so they belong
  // to different days: 2.0 for the 14th and 3.0 + 1.0 for the 15th.
  seed({at(local_time(2026, 12, 14, 23, 59), 2.0), at(local_time(2026, 12, 15, 0, 1), 3.0), at(now - 120'000, 1.0)});
  UsageQueries q(path_);
  StatsService s(q, StatsInputs{[&](Mode) { return settings_; }, nullptr, nullptr});
  const json rows = s.spending(Mode::live, Source::api, now, 2)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["amount"], 2.0);
  EXPECT_EQ(rows[1]["amount"], 4.0);
  const json burn = s.burn_rate(Mode::live, Source::api, now);
  EXPECT_EQ(burn["total_burn_velocity"], 30.0);  // 150 tokens over 5 minutes
  // Of the three rows only the one from two minutes ago is recent enough to count; the others are
  // about twelve hours old.
  EXPECT_EQ(burn["spend_per_hour_usd"], 1.0);
  EXPECT_EQ(burn["defcon"], 2);  // $10 - $6 spent this month = $4 left at $1/h: within 6 hours
}

// Runs a test body in a given time zone and restores the previous one.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string at once, because the pointer from getenv may stop being valid after
    // setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An unset TZ differs from an empty one, so the variable is removed again when there was
      // none before.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// UTC, +5:30, +5:45 and a zone whose 8 March 2026 has 23 hours.
constexpr const char* kZones[] = {"UTC", "Asia/Kolkata", "Asia/Kathmandu", "America/New_York"};

TEST_F(StatsTest, DailySeriesUsesLocalDays) {
  for (const char* tz : kZones) {
    SCOPED_TRACE(tz);
    // Must precede fresh_db, local_time and the queries: the seeded instants and the expected days
    // only agree if both are computed in the same zone.
    ScopedTz zone(tz);
    fresh_db();
    seed({at(local_time(2026, 3, 7, 23, 50), 1.0), at(local_time(2026, 3, 8, 0, 10), 1.0),
          at(local_time(2026, 3, 8, 23, 50), 1.0), at(local_time(2026, 3, 9, 0, 5), 1.0)});
    UsageQueries q(path_);
    StatsService s(q, StatsInputs{[&](Mode) { return settings_; }, nullptr, nullptr});
    const json points = s.usage_series(Mode::live, Source::api, "", 72, true, local_time(2026, 3, 9, 12, 0))["points"];
    ASSERT_EQ(points.size(), 3u) << points.dump();
    // On 8 March in New York, a day taken as a fixed 24 hours would run until 01:00 on the 9th. It
    // would swallow the row at 00:05 and give 3 and 0 instead of 2 and 1.
    const std::pair<const char*, int> expected[] = {{"2026-03-07", 1}, {"2026-03-08", 2}, {"2026-03-09", 1}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(points[i]["day"], expected[i].first);
      EXPECT_EQ(points[i]["requests"], expected[i].second) << points[i].dump();
    }
  }
}

TEST_F(StatsTest, HourlySeriesIsTheLastLocalHoursExactly) {
  for (const char* tz : kZones) {
    SCOPED_TRACE(tz);
    ScopedTz zone(tz);
    fresh_db();
    const std::int64_t now = local_time(2026, 3, 8, 12, 20);
    // The current hour counts as one of the 24, so the first starts 23 hours before it. In Kolkata
    // that start falls at half past a UTC hour, so the rows 10 minutes before and 1 minute after
    // it share one UTC hour. Counting by whole UTC hours would let the early row in.
    const std::int64_t first = local_hour_start(now) - 23 * 3'600'000;
    seed({at(first - 10 * 60'000, 1.0),  // before the window: the first hour is not counted whole
          at(first + 60'000, 1.0), at(now - 5 * 60'000, 1.0)});
    UsageQueries q(path_);
    StatsService s(q, StatsInputs{[&](Mode) { return settings_; }, nullptr, nullptr});
    const json points = s.usage_series(Mode::live, Source::api, "openai", 24, false, now)["points"];
    ASSERT_EQ(points.size(), 24u);
    std::int64_t requests = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      requests += points[i]["requests"].get<std::int64_t>();
      if (i) {
        // Real time advances by one hour per point even across the clock change; it is the local
        // label that jumps from 01:00 to 03:00.
        EXPECT_EQ(points[i]["start"].get<std::int64_t>() - points[i - 1]["start"].get<std::int64_t>(), 3'600'000);
      }
      if (std::string(tz) == "America/New_York") {
        EXPECT_NE(points[i]["local"].get<std::string>(), "2026-03-08 02:00");  // the clocks skip it
      }
    }
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(points.front()["requests"], 1);
    EXPECT_EQ(points.back()["local"], "2026-03-08 12:00");
    EXPECT_EQ(points.back()["requests"], 1);
  }
}

// What counts is the budget left divided by the hourly spend: with 100 allowed, 95 spent and 1 per
// hour, 5 hours remain and the level is 2; at 80 spent, 20 hours give level 3. Without enforcement
// the level is 5 however fast money goes, and a spend rate of zero must not be divided by.
TEST(BurnPosture, Levels) {
  struct Case {
    BurnInput in;
    int defcon;
  } cases[] = {
      {{false, 100, 10, 50}, 5},  // nothing enforced
      {{true, 100, 100, 0}, 1},   // used up
      {{true, 100, 99.5, 1}, 1},  // 30 minutes left
      {{true, 100, 95, 1}, 2},
      {{true, 100, 80, 1}, 3},
      {{true, 100, 50, 1}, 4},
      {{true, 100, 10, 1}, 5},
      {{true, 100, 10, 0}, 5},    // no recent spend
  };
  for (const auto& c : cases) EXPECT_EQ(burn_posture(c.in).defcon, c.defcon) << c.in.cycle_spend << " " << c.in.spend_per_hour;
}

}  // namespace
}  // namespace tarn::backend
