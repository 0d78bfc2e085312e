// The proxy's enforcement ledger and "/stats" count the same rows for the same window, in
// time zones whose month does not start on a UTC hour, with rows on both sides of each edge.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_process.hpp"
#include "storage/document_store.hpp"
#include "storage/schema.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend::testing {
namespace {

using nlohmann::json;
constexpr std::int64_t kMin = 60'000, kHour = 60 * kMin, kDay = 24 * kHour;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Start of the local month holding `ms` in the POSIX zone `tz`; `months_on` = 1 gives the
// start of the next one.
std::int64_t month_start_in(const char* tz, std::int64_t ms, int months_on = 0) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday = 1;
  tm.tm_mon += months_on;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const std::int64_t start = static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  return start;
}

UsageRow spend_row(std::int64_t t, double usd) {
  UsageRow r;
  r.time_ms = t;
  r.mode = Mode::live;
  r.provider = "openai";
  r.model = "gpt-4o";
  r.input_tokens = 10;
  r.cost_usd = usd;
  r.status = 200;
  r.endpoint = "/proxy/openai/v1/chat/completions";
  return r;
}

TEST(SpendWindows, TheLedgerCountsTheRowsStatsCountsInEveryTimeZone) {
  // India (+5:30) and Newfoundland (-3:30): the month starts half past a UTC hour.
  for (const char* tz : {"UTC0", "IST-5:30", "NST3:30"}) {
    SCOPED_TRACE(tz);
    // The backend reads the clock again a moment later: a start where the month turns within
    // a minute, or where a row seeded next to the month's edge sits within a minute of the
    // day's edge, waits (at most a few minutes a month) so both reads see the same edges.
    std::int64_t now = wall_ms(), cycle = month_start_in(tz, now);
    const auto near_an_edge = [&] {
      const std::int64_t day = now - kDay;
      const auto close = [&](std::int64_t t) { return std::llabs(t - day) < kMin; };
      return month_start_in(tz, now, 1) - now < kMin || now - cycle < kMin || close(cycle) ||
             close(cycle - cycle % kHour);
    };
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
         near_an_edge() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      now = wall_ms();
      cycle = month_start_in(tz, now);
    }
    ASSERT_FALSE(near_an_edge()) << "the clock stayed next to a month's edge";
    // Each edge with a row just outside it, one earlier in its UTC hour, and one inside.
    const std::int64_t day_edge = now - kDay;
    std::vector<UsageRow> rows = {
        spend_row(cycle - 1, 1.0),           spend_row(cycle - (cycle % kHour) - 1, 2.0), spend_row(cycle, 4.0),
        spend_row(day_edge - 1'000, 8.0),    spend_row(day_edge - day_edge % kHour, 16.0),
        spend_row(day_edge + 10 * kMin, 0.32), spend_row(now - kMin, 0.64)};
    if (cycle % kHour != 0) rows.push_back(spend_row(cycle - (cycle % kHour) + 1, 0.01));  // same UTC hour, before
    TempDir dir;
    {
      Database db(dir.db());
      migrate(db);
      Transaction tx(db);
      insert_usage_rows(db, rows);
      tx.commit();
    }
    DocumentStore(dir.db())
        .put("settings/live",
             json{{"enforced_limits_v1",
                   {{"global", {{"budget", {{"daily", {{"enabled", true}, {"limit", 1000}}}, {"monthly", {{"enabled", true}, {"limit", 1000}}}}}}}}},
                  {"limits_revision", 1}}
                 .dump(),
             now);
    LaunchOptions o = with_token();
    o.env["TZ"] = tz;
    auto b = BackendProcess::start(dir.db(), o);
    ASSERT_TRUE(b);
    auto c = b->client();
    auto res = c.Get("/stats?source=live", httplib::Headers{{"X-Tarn-Mode", "live"}});
    ASSERT_TRUE(res && res->status == 200);
    const json st = json::parse(res->body);
    const json& cycle_stats = st["tarn_budget_cycle"];
    ASSERT_EQ(cycle_stats["cycle_start"].get<std::int64_t>(), cycle);
    const json& month = st["enforced_scope_spend"]["Global monthly"];
    const json& day = st["enforced_scope_spend"]["Global daily"];
    ASSERT_TRUE(month.is_object() && day.is_object()) << st["enforced_scope_spend"].dump();
    EXPECT_EQ(month["window"], "tarn_month");
    EXPECT_EQ(month["known_rows"], cycle_stats["spend_known_rows"]);
    EXPECT_NEAR(month["spend_usd"].get<double>(), cycle_stats["spend_usd"].get<double>(), 1e-9);
    // The last 24 hours, counted here as "/stats" counts any window: time >= start.
    std::int64_t n = 0;
    double usd = 0;
    for (const UsageRow& r : rows)
      if (r.time_ms >= day_edge + 1'000) ++n, usd += *r.cost_usd;  // the edge moved on a little since
    EXPECT_EQ(day["known_rows"], n);
    EXPECT_NEAR(day["spend_usd"].get<double>(), usd, 1e-9);
    EXPECT_EQ(day["in_flight_reserved_usd"].get<double>(), 0.0);
  }
}

}  // namespace
}  // namespace tarn::backend::testing
