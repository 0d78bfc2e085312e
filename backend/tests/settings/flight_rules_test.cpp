#include <gtest/gtest.h>

#include "settings/flight_rules.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

TEST(FlightRules, NormalisedForm) {
  struct Case {
    json in;
    json mode;
    bool observe_override;
  } cases[] = {
      {json::object(), "block", false},
      {json{{"observe_override", true}}, "observe", true},
      {json{{"action_mode", "block"}, {"observe_override", true}}, "block", false},
      {json{{"action_mode", "reroute_same_provider_model"}}, "reroute_same_provider_model", false},
  };
  for (const auto& c : cases) {
    auto r = normalise_flight_rules(c.in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["action_mode"], c.mode) << c.in.dump();
    EXPECT_EQ((*r)["observe_override"], c.observe_override) << c.in.dump();
  }
  auto r = normalise_flight_rules(json{{"provider_fallback_models", {{" OpenAI ", "gpt-4o-mini"}, {"anthropic", "  "}}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["provider_fallback_models"], (json{{"openai", "gpt-4o-mini"}}));
  EXPECT_FALSE(normalise_flight_rules(json{{"provider_fallback_models", {{"openai", 3}}}}).ok());
}

TEST(FlightRules, StatsMember) {
  const json defaults = flight_rules_stats(FlightRules{}, FlightCounters{});
  EXPECT_EQ(defaults["mode_label"], "STANDARD BLOCKING");
  EXPECT_EQ(defaults["reroute_armed"], false);
  EXPECT_TRUE(defaults["last_reroute_status"].is_null());
  EXPECT_EQ(defaults["total_observed"], 0);

  FlightRules reroute;
  reroute.action_mode = "reroute_same_provider_model";
  EXPECT_EQ(flight_rules_stats(reroute, {})["reroute_armed"], false);  // nothing to reroute to
  reroute.provider_fallback_models["openai"] = "gpt-4o-mini";
  const json armed = flight_rules_stats(reroute, FlightCounters{2, 1000, 1, 0, 2000, "executed"});
  EXPECT_EQ(armed["reroute_armed"], true);
  EXPECT_EQ(armed["mode_label"], "REROUTE");
  EXPECT_EQ(armed["configured_reroute_providers"], json::array({"openai"}));
  EXPECT_EQ(armed["last_reroute_status"], "executed");
  EXPECT_EQ(armed["last_observed_at"], 1000);
}

}  // namespace
}  // namespace tarn::backend
