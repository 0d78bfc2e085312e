#include "intelligence/runway.hpp"

#include <gtest/gtest.h>

#include "../support/migrated_db.hpp"
#include "../support/route_call.hpp"
#include "intelligence/runway_routes.hpp"
#include "system/clock.hpp"

namespace tarn::backend::intelligence {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

Plan plan(std::optional<double> credit, std::string type = "monthly", std::string reset = "") {
  Plan p;
  p.configured = credit.has_value();
  p.credit_usd = credit;
  p.plan_type = std::move(type);
  p.reset_date = std::move(reset);
  p.source = "user_configured";
  return p;
}

SourceInput input(std::int64_t t5, std::int64_t t24, std::int64_t t7, std::int64_t total_tokens, double cost,
                  std::optional<std::int64_t> last = kNow) {
  SourceInput in;
  in.provider = "openai";
  in.source = "api";
  in.provenance = "api_proxy";
  in.tokens_5m = t5;
  in.tokens_24h = t24;
  in.tokens_7d = t7;
  in.total_tokens = total_tokens;
  in.total_cost = cost;
  in.requests = 10;
  in.last_activity_ms = last;
  return in;
}

TEST(Runway, HoursFollowTheWeightedRateAndStopAtTheReset) {
  // $0.001 per token; 2000 tokens an hour over 24 hours and 7 days: $2 an hour.
  const SourceInput in = input(0, 48'000, 336'000, 40'000, 40);
  json f = forecast_source(in, plan(100), false, kNow, std::nullopt);
  EXPECT_EQ(f["remaining_usd"], 60.0);
  EXPECT_EQ(f["runway"]["status"], "active");
  EXPECT_DOUBLE_EQ(f["runway"]["likely_hours"].get<double>(), 30.0);
  EXPECT_DOUBLE_EQ(f["depletion_rate_usd_per_hour"]["weighted"].get<double>(), 2.0);
  EXPECT_EQ(f["runway"]["exhaustion_date_likely"], "2027-01-16T14:00:00.000Z");
  f = forecast_source(in, plan(100, "monthly", "2027-02-01"), false, kNow, kNow + 10 * kHour);
  EXPECT_DOUBLE_EQ(f["runway"]["likely_hours"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(f["runway"]["conservative_hours"].get<double>(), 10.0);
}

TEST(Runway, StatusesPaceAndConfidence) {
  struct Case {
    const char* what;
    SourceInput in;
    Plan plan;
    const char* status;
    const char* direction;
    json ratio;
    int score;
    const char* explanation;
  } cases[] = {
      {"free tier without credit", input(0, 288, 1680, 1000, 1), plan(std::nullopt, "free-tier"), "unlimited_free_tier",
       "accelerating", 1.2, 0, nullptr},
      {"monthly without credit", input(0, 264, 1680, 1000, 1), plan(std::nullopt), "configure_plan", "steady", 1.1, 0, nullptr},
      {"spent", input(0, 264, 1680, 1000, 120), plan(100), "exhausted", "steady", 1.1, 0, nullptr},
      {"only the 7-day window", input(0, 0, 1680, 1000, 1), plan(100), "active", "insufficient_data", nullptr, 0,
       "fresh telemetry \xC2\xB7 stable burn \xC2\xB7 single-window estimate \xC2\xB7 plan configured"},
      {"three hours quiet, stable, full plan", input(100, 28'800, 201'600, 1000, 1, kNow - 3 * kHour),
       plan(100, "monthly", "2027-02-01"), "active", "steady", 1.0, 82,
       "stale telemetry \xC2\xB7 stable burn \xC2\xB7 good rate coverage \xC2\xB7 plan + reset configured"},
      {"no burn at all", input(0, 0, 0, 1000, 1, std::nullopt), plan(100), "no_recent_activity", "insufficient_data",
       nullptr, 38, "stale telemetry \xC2\xB7 stable burn \xC2\xB7 no recent burn samples \xC2\xB7 plan configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json f = forecast_source(c.in, c.plan, false, kNow, std::nullopt);
    EXPECT_EQ(f["runway"]["status"], c.status);
    EXPECT_EQ(f["pace"]["direction"], c.direction);
    EXPECT_EQ(f["pace"]["ratio_24h_vs_7d"], c.ratio);
    if (c.score) {
      EXPECT_EQ(f["confidence"]["score"], c.score);
      EXPECT_EQ(f["confidence"]["tier"], tier_of(c.score));
    }
    if (c.explanation) {
      EXPECT_EQ(f["confidence"]["explanation"], c.explanation);
    }
  }
  // A single window gives one rate, so all three figures agree.
  const json one = forecast_source(input(0, 0, 1680, 1000, 1), plan(100), false, kNow, std::nullopt);
  EXPECT_EQ(one["runway"]["likely_hours"], one["runway"]["current_pace_hours"]);
  EXPECT_EQ(one["runway"]["likely_hours"], one["runway"]["conservative_hours"]);
  EXPECT_EQ(one["confidence"]["factors"]["sample_count"], 1);
}

TEST(Runway, UnknownCostIsNeverForecastAsIfItWereFree) {
  SourceInput in = input(0, 48'000, 336'000, 40'000, 40);
  in.cost_incomplete = true;
  const json f = forecast_source(in, plan(100), false, kNow, std::nullopt);
  EXPECT_EQ(f["runway"]["status"], "cost_incomplete");
  EXPECT_TRUE(f["remaining_usd"].is_null());
  EXPECT_TRUE(f["runway"]["likely_hours"].is_null());
}

TEST(Runway, SummaryNamesTheNearestExhaustion) {
  const json a = forecast_source(input(0, 48'000, 336'000, 40'000, 40), plan(100), false, kNow, std::nullopt);
  SourceInput other = input(0, 48'000, 336'000, 40'000, 40);
  other.provider = "anthropic";
  const json b = forecast_source(other, plan(50), false, kNow, std::nullopt);
  const json s = summarise({a, b});
  EXPECT_EQ(s["nearest_exhaustion_provider"], "anthropic");
  EXPECT_DOUBLE_EQ(s["nearest_exhaustion_hours"].get<double>(), 5.0);
  EXPECT_EQ(summarise({})["aggregate_confidence_score"], nullptr);
}

class RunwayRoute : public backend::testing::MigratedDb {};

TEST_F(RunwayRoute, AnswersFromRecordedRowsAndThePlan) {
  const std::int64_t now = now_ms();
  std::vector<UsageRow> rows;
  for (int i = 0; i < 6; ++i) {
    UsageRow r;
    r.time_ms = now - i * 60'000;
    r.provider = "openai";
    r.model = i < 4 ? "gpt-4o" : "gpt-4o-mini";
    r.input_tokens = 1000;
    r.cost_usd = 0.5;
    r.status = 200;
    r.endpoint = "/proxy/openai/v1/chat/completions";
    rows.push_back(r);
  }
  seed(rows);
  DocumentStore docs(path_);
  docs.put("credits/live/openai",
           json{{"provider", "openai"}, {"configured", true}, {"credit_usd", 10.0}, {"plan_type", "monthly"}, {"source", "user_configured"}}.dump(),
           now);
  UsageQueries queries(path_);
  RouteTable routes;
  add_runway_routes(routes, queries, docs, path_);
  auto r = backend::testing::call(routes, "GET", "/intelligence/runway");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["requested_sources"], json({"api", "frontier"}));
  const json& f = r.body["providers"]["openai"]["api"];
  EXPECT_EQ(f["provenance"], "api_proxy");
  EXPECT_EQ(f["total_tokens"], 6000);
  EXPECT_EQ(f["remaining_usd"], 7.0);
  EXPECT_EQ(f["freshness"]["status"], "live");
  EXPECT_EQ(f["top_models"][0]["model"], "gpt-4o");
  EXPECT_EQ(r.body["providers"]["openai"]["plan"]["credit_usd"], 10.0);
  EXPECT_FALSE(r.body["providers"]["openai"].contains("frontier"));
  EXPECT_EQ(r.body["summary"]["nearest_exhaustion_provider"], "openai");
}

}  // namespace
}  // namespace tarn::backend::intelligence
