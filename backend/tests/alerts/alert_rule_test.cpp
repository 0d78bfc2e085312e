#include "alerts/alert_rule.hpp"

#include <gtest/gtest.h>

namespace tarn::backend::alerts {
namespace {

std::vector<std::string> kinds(const BudgetDecision& d) {
  std::vector<std::string> out;
  for (const auto& a : d.alerts) out.emplace_back(kind_name(a.kind));
  return out;
}

BudgetFacts enforced(double limit, double warning, std::optional<double> spend, bool partial = false) {
  BudgetFacts f;
  f.enforcement = true;
  f.limit = limit;
  f.warning = warning;
  f.spend = spend;
  f.spend_partial = partial;
  return f;
}

TEST(AlertRule, TheBudgetStateDecidesEachAlertOnce) {
  using List = std::vector<std::string>;
  BudgetFacts off = enforced(10, 8, 50.0);
  off.enforcement = false;
  BudgetFacts off_warning = enforced(10, 8, 8.5);
  off_warning.enforcement = false;
  BudgetFacts killed = enforced(10, 8, 8.5);
  killed.kill_switch = true;
  BudgetFacts scoped = enforced(100, 80, 1.0);
  scoped.scoped = {{"Provider", "openai", 5, 3, 6.0, false},
                   {"Model", "gpt-5", 5, 3, 4.0, false},
                   {"Provider", "mistral", 5, 3, std::nullopt, false}};
  const struct {
    const char* name;
    BudgetFacts facts;
    List kinds;
    const char* not_enforced;  // level, or "" for none
  } cases[] = {
      {"below the warning", enforced(10, 8, 5.0), {}, ""},
      {"unknown spend", enforced(10, 8, std::nullopt), {}, ""},
      {"warning crossed", enforced(10, 8, 8.5), {"budget_warning"}, ""},
      {"a floor below the warning may be above it", enforced(10, 8, 7.9, true), {}, ""},
      {"a floor above the warning is above it", enforced(10, 8, 8.1, true), {"budget_warning"}, ""},
      {"limit reached", enforced(10, 8, 10.0), {"budget_limit"}, ""},
      {"no limit: a warning alone raises nothing", enforced(0, 5, 6.0), {}, ""},
      {"a warning above the limit is the limit", enforced(10, 12, 9.9), {}, ""},
      {"enforcement off: shown as not enforced", off, {}, "limit"},
      {"enforcement off, warning crossed", off_warning, {}, "warning"},
      {"the kill switch comes before warnings", killed, {"kill_switch", "budget_warning"}, ""},
      {"scoped limits and warnings", scoped, {"scoped_limit", "scoped_warning"}, ""},
  };
  for (const auto& c : cases) {
    const BudgetDecision d = decide_budget(c.facts);
    EXPECT_EQ(kinds(d), c.kinds) << c.name;
    EXPECT_EQ(d.not_enforced ? d.not_enforced->level : "", c.not_enforced) << c.name;
  }
}

TEST(AlertRule, TextsCarryTheFloorAndOnePrecision) {
  BudgetFacts f = enforced(1, 0.5, 16.5, true);
  const Alert limit = decide_budget(f).alerts.at(0);
  EXPECT_EQ(limit.title, "Global enforced block active");
  EXPECT_EQ(limit.message.rfind("Current Tarn month spend reached \xE2\x89\xA5$16.50 of the $1.00 enforced limit.", 0), 0u)
      << limit.message;
  EXPECT_EQ(limit.notice_title, "Tarn: limit reached");
  EXPECT_NE(limit.notice_body.find("Measured spend \xE2\x89\xA5$16.50 vs enforced limit $1.00."), std::string::npos);
  EXPECT_FALSE(limit.dismissible);
  f.privacy = true;
  EXPECT_EQ(decide_budget(f).alerts.at(0).notice_body, "Spend reached your enforced limit. Enforcement is active.");

  const Alert warning = decide_budget(enforced(10, 8, 8.5)).alerts.at(0);
  EXPECT_EQ(warning.message, "Current Tarn month spend is at $8.50 of $10.00. Warning at $8.00.");
  EXPECT_TRUE(warning.dismissible);
  EXPECT_EQ(warning.cooldown_ms, 360 * 60'000LL);

  const struct {
    double v;
    const char* text;
  } money[] = {{0.003, "<$0.01"}, {-0.002, "$0.00"}, {1234.5, "$1,234.50"}, {1234567.891, "$1,234,567.89"}, {0, "$0.00"}};
  for (const auto& m : money) EXPECT_EQ(money_text(m.v), m.text) << m.v;
  EXPECT_EQ(spend_text(std::nullopt, true), "--");
}

TEST(AlertRule, ARefusalIsTheSameAlertAsTheStateThatCausedIt) {
  using K = RefusalFacts::Kind;
  const std::string limit_key = decide_budget(enforced(0.01, 0.01, 0.02)).alerts.at(0).key;
  BudgetFacts killed;
  killed.kill_switch = true;
  const std::string kill_key = decide_budget(killed).alerts.at(0).key;
  BudgetFacts scoped = enforced(100, 80, 1.0);
  scoped.scoped = {{"Provider", "openai", 5, 3, 6.0, false}};
  const std::string scoped_key = decide_budget(scoped).alerts.at(0).key;
  const struct {
    RefusalFacts refusal;
    const char* kind;
    std::string key;  // empty: only checked to differ from every state key
    const char* title;
  } cases[] = {
      {{K::budget, "Global", "cycle", 0.01, true}, "budget_limit", limit_key, "Tarn: limit reached"},
      {{K::budget, "Provider openai", "monthly", 5, true}, "scoped_limit", scoped_key, "Tarn: limit reached"},
      // Not reached: the call alone would have crossed it. Saying "limit reached" would be false.
      {{K::budget, "Global", "cycle", 0.01, false}, "request_blocked", "", "Tarn: request blocked"},
      {{K::kill_switch, "Global", "", 0, true}, "kill_switch", kill_key, "Tarn: enforcement active"},
      {{K::kill_switch, "Provider anthropic", "", 0, true}, "scoped_kill_switch", "", "Tarn: enforcement active"},
      {{K::rate_limit, "Provider openai", "minute", 5, true}, "rate_limit", "", "Tarn: limit reached"},
  };
  for (const auto& c : cases) {
    const Alert a = refusal_alert(c.refusal, "the proxy's words");
    EXPECT_STREQ(kind_name(a.kind), c.kind) << c.refusal.scope;
    if (!c.key.empty()) EXPECT_EQ(a.key, c.key) << c.kind;
    else EXPECT_TRUE(a.key != limit_key && a.key != kill_key && a.key != scoped_key) << a.key;
    EXPECT_EQ(a.notice_title, c.title) << c.kind;
    EXPECT_EQ(a.notice_body, "the proxy's words");
    EXPECT_TRUE(a.event_type.empty()) << "a refusal is shown on the desktop only";
  }
}

}  // namespace
}  // namespace tarn::backend::alerts
