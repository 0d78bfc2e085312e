#include "alerts/native_alerts.hpp"

#include <gtest/gtest.h>

namespace tarn::backend::alerts {
namespace {

using nlohmann::json;

constexpr std::int64_t kMin = 60'000;

struct Clocked {
  std::int64_t now = 1'800'000'000'000;
  NativeAlerts alerts{[this] { return now; }};
  json events() { return alerts.since(0)["events"]; }
};

TEST(NativeAlerts, RefusalsRaiseOneAlertPerClassAndWindow) {
  Clocked c;
  const std::string budget = "Tarn blocked this request: Global monthly budget limit of $0.01 would be exceeded.";
  for (int i = 0; i < 50; ++i) c.alerts.on_proxy_refusal(budget, true);
  c.alerts.on_proxy_refusal("Tarn blocked this request: openai rpm limit of 5 requests in the last minute reached.", true);
  c.alerts.on_proxy_refusal("The kill switch for provider openai is active \xE2\x80\x94 API calls are blocked.", true);
  json e = c.events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["title"], "Tarn: limit reached");
  EXPECT_EQ(e[0]["body"], budget);
  EXPECT_EQ(e[0]["kind"], "proxy_refusal");
  EXPECT_EQ(e[1]["key"], "rate");
  EXPECT_EQ(e[2]["title"], "Tarn: enforcement active");
  c.now += 119 * kMin;
  c.alerts.on_proxy_refusal(budget, true);
  EXPECT_EQ(c.events().size(), 3u);
  c.now += 2 * kMin;  // the two-hour window is over
  c.alerts.on_proxy_refusal(budget, true);
  EXPECT_EQ(c.events().size(), 4u);
  c.alerts.on_proxy_refusal("Kill switch is active \xE2\x80\x94 API calls are blocked.", false);  // alerts off
  EXPECT_EQ(c.events().size(), 4u);
  EXPECT_EQ(c.alerts.since(3)["events"].size(), 1u);
  EXPECT_EQ(c.alerts.since(3)["latest"], 4);
}

TEST(NativeAlerts, BudgetStateRaisesWarningLimitAndKillOnce) {
  Clocked c;
  NativeAlerts::BudgetState s;
  s.enforcement = true;
  s.limit = 10;
  s.warning = 8;
  s.cycle_start_ms = 1;
  struct Step {
    std::optional<double> spend;
    bool kill;
    std::size_t events;
    const char* last_title;
  } steps[] = {
      {5.0, false, 0, nullptr},
      {std::nullopt, false, 0, nullptr},  // unknown spend raises nothing
      {8.5, false, 1, "Tarn: spend warning"},
      {8.6, false, 1, nullptr},           // same warning, same cycle
      {10.0, false, 2, "Tarn: limit reached"},
      {10.0, true, 3, "Tarn: enforcement active"},
      {10.0, true, 3, nullptr},
      {10.0, false, 3, nullptr},
      {10.0, true, 4, "Tarn: enforcement active"},  // engaged again after it was off
  };
  for (const auto& st : steps) {
    s.spend = st.spend;
    s.kill_switch = st.kill;
    c.alerts.observe(s);
    const json e = c.events();
    ASSERT_EQ(e.size(), st.events) << (st.spend ? *st.spend : -1);
    if (st.last_title) {
      EXPECT_EQ(e.back()["title"], st.last_title);
    }
  }
  EXPECT_NE(c.events()[1]["body"].get<std::string>().find("Measured spend $10.00 vs enforced limit $10.00."), std::string::npos);
}

TEST(NativeAlerts, NothingWithoutEnforcementOrWithAlertsOff) {
  Clocked c;
  NativeAlerts::BudgetState s;
  s.limit = 10;
  s.warning = 8;
  s.spend = 50;
  c.alerts.observe(s);  // monitoring only: shown in the app as not enforced
  s.enforcement = true;
  s.alerts_on = false;
  s.kill_switch = true;
  c.alerts.observe(s);
  EXPECT_TRUE(c.events().empty());
}

TEST(NativeAlerts, RefusalTexts) {
  EXPECT_EQ(refusal_class("Kill switch is active \xE2\x80\x94 API calls are blocked."), "kill_switch");
  EXPECT_EQ(refusal_class("The kill switch for model gpt-4o is active \xE2\x80\x94 API calls are blocked."), "kill_switch");
  EXPECT_EQ(refusal_class("Tarn blocked this request: team tpm limit of 1,000 tokens reached."), "rate_limit");
  EXPECT_EQ(refusal_class("Current Tarn month spend reached $5.00 of the $5.00 enforced limit."), "budget");
}

}  // namespace
}  // namespace tarn::backend::alerts
