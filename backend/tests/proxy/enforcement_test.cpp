// Limits: which buckets apply, where they block, kill switches, flight rules, concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proxy/admission.hpp"
#include "proxy/errors.hpp"
#include "proxy/model_key.hpp"

namespace tarn::proxy {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kMin = 60'000, kHour = 60 * kMin, kDay = 24 * kHour;
constexpr std::int64_t kCycleStart = kNow - 10 * kDay;

Catalogue fixture() { return std::move(*Catalogue::load(TARN_PROXY_FIXTURES "/fixture_catalogue.json")); }

RequestScope scope(std::string provider, std::string model, std::optional<std::string> project = std::nullopt) {
  return RequestScope{provider, model, policy_model_key(model), std::move(project)};
}

Policy policy_of(const char* limits_json) {
  ProxySettings s;
  s.enforced_limits_v1 = nlohmann::json::parse(limits_json);
  return compile_policy(s);
}

void seed(Ledger& l, std::vector<SpendSample> samples) {
  l.seed(std::move(samples), [](std::string_view m) { return policy_model_key(m); });
}

SpendSample spent(double usd, std::int64_t ago, std::string provider = "openai", std::string model = "gpt-test",
                  std::optional<std::string> project = std::nullopt) {
  return SpendSample{kNow - ago, provider, model, project, usd, 0, 0, 0};
}

const char* blocked_by(Ledger& l, const Policy& p, const RequestScope& r, double own_usd = 0) {
  static std::string label;
  auto a = l.admit(p, r, Reservation{own_usd, 0}, kNow, kCycleStart, false);
  if (!a.block) return "";
  label = a.block->entry->label + " " + std::string(window_name(a.block->entry->window));
  return label.c_str();
}

TEST(Limits, EachScopeAndWindowBlocksExactlyAtItsLimit) {
  struct Case {
    const char* name;
    const char* limits;
    std::vector<SpendSample> history;
    RequestScope request;
    const char* expect;  // "" = admitted
  } cases[] = {
      {"global daily at limit", R"({"global":{"budget":{"daily":{"enabled":true,"limit":5}}}})",
       {spent(5, kHour)}, scope("openai", "gpt-test"), "Global daily"},
      {"global daily just under", R"({"global":{"budget":{"daily":{"enabled":true,"limit":5}}}})",
       {spent(4.99, kHour)}, scope("openai", "gpt-test"), ""},
      {"daily forgets spend older than 24 h", R"({"global":{"budget":{"daily":{"enabled":true,"limit":5}}}})",
       {spent(5, kDay + kMin)}, scope("openai", "gpt-test"), ""},
      {"hourly counts only the last hour", R"({"global":{"budget":{"hourly":{"enabled":true,"limit":1}}}})",
       {spent(3, 2 * kHour), spent(0.5, 10 * kMin)}, scope("openai", "gpt-test"), ""},
      {"global monthly is the Tarn month", R"({"global":{"budget":{"monthly":{"enabled":true,"limit":10}}}})",
       {spent(10, 11 * kDay)}, scope("openai", "gpt-test"), ""},
      {"provider monthly rolls over 30 days", R"({"providers":{"openai":{"budget":{"monthly":{"enabled":true,"limit":10}}}}})",
       {spent(10, 29 * kDay)}, scope("openai", "gpt-test"), "Provider openai monthly"},
      {"provider monthly forgets day 31", R"({"providers":{"openai":{"budget":{"monthly":{"enabled":true,"limit":10}}}}})",
       {spent(10, 31 * kDay)}, scope("openai", "gpt-test"), ""},
      {"other provider's spend does not count", R"({"providers":{"openai":{"budget":{"daily":{"enabled":true,"limit":1}}}}})",
       {spent(5, kHour, "anthropic", "claude-test-1")}, scope("openai", "gpt-test"), ""},
      {"provider limit ignores other providers", R"({"providers":{"anthropic":{"budget":{"daily":{"enabled":true,"limit":1}}}}})",
       {spent(5, kHour, "anthropic", "claude-test-1")}, scope("openai", "gpt-test"), ""},
      {"provider model, dated alias", R"({"providers":{"openai":{"models":{"gpt-test":{"budget":{"daily":{"enabled":true,"limit":2}}}}}}})",
       {spent(2, kHour, "openai", "gpt-test-2026-01-01")}, scope("openai", "gpt-test"), "Provider openai Model gpt-test daily"},
      {"provider model spares other models", R"({"providers":{"openai":{"models":{"gpt-test":{"budget":{"daily":{"enabled":true,"limit":2}}}}}}})",
       {spent(2, kHour, "openai", "gpt-test")}, scope("openai", "gpt-mini"), ""},
      {"top-level model", R"({"models":{"gpt-test":{"budget":{"hourly":{"enabled":true,"limit":1}}}}})",
       {spent(1, kMin)}, scope("openai", "gpt-test"), "Model gpt-test hourly"},
      {"project monthly", R"({"projects":{"alpha":{"budget":{"monthly":{"enabled":true,"limit":3}}}}})",
       {spent(3, kDay, "openai", "gpt-test", "alpha")}, scope("openai", "gpt-mini", "alpha"), "Project alpha monthly"},
      {"project limit spares unattributed requests", R"({"projects":{"alpha":{"budget":{"monthly":{"enabled":true,"limit":3}}}}})",
       {spent(3, kDay, "openai", "gpt-test", "alpha")}, scope("openai", "gpt-test"), ""},
      {"project counts only its own spend", R"({"projects":{"alpha":{"budget":{"monthly":{"enabled":true,"limit":3}}}}})",
       {spent(3, kDay, "openai", "gpt-test", "beta"), spent(3, kDay)}, scope("openai", "gpt-test", "alpha"), ""},
      {"project provider", R"({"projects":{"alpha":{"providers":{"openai":{"budget":{"daily":{"enabled":true,"limit":1}}}}}}})",
       {spent(1, kHour, "openai", "gpt-mini", "alpha")}, scope("openai", "gpt-test", "alpha"), "Project alpha Provider openai daily"},
      {"project model", R"({"projects":{"alpha":{"models":{"gpt-test":{"budget":{"daily":{"enabled":true,"limit":1}}}}}}})",
       {spent(1, kHour, "openai", "gpt-test", "alpha")}, scope("openai", "gpt-test", "alpha"), "Project alpha Model gpt-test daily"},
      {"warning never blocks", R"({"global":{"budget":{"daily":{"enabled":true,"limit":5,"warning":1}}}})",
       {spent(4, kHour)}, scope("openai", "gpt-test"), ""},
      {"disabled bucket never blocks", R"({"global":{"budget":{"daily":{"enabled":false,"limit":1}}}})",
       {spent(4, kHour)}, scope("openai", "gpt-test"), ""},
      {"unknown cost is not counted as spend", R"({"global":{"budget":{"daily":{"enabled":true,"limit":1}}}})",
       {SpendSample{kNow - kHour, "openai", "x", std::nullopt, std::nullopt, 0, 0, 0}}, scope("openai", "gpt-test"), ""},
  };
  for (const Case& c : cases) {
    Ledger ledger;
    seed(ledger, c.history);
    Policy p = policy_of(c.limits);
    EXPECT_STREQ(blocked_by(ledger, p, c.request), c.expect) << c.name;
  }
}

TEST(Limits, ReservationMustFitTogetherWithSpend) {
  Ledger ledger;
  seed(ledger, {spent(9, kHour)});
  Policy p = policy_of(R"({"global":{"budget":{"daily":{"enabled":true,"limit":10}}}})");
  EXPECT_STREQ(blocked_by(ledger, p, scope("openai", "gpt-test"), 1.01), "Global daily");
  EXPECT_STREQ(blocked_by(ledger, p, scope("openai", "gpt-test"), 1.0), "");
  // The admitted reservation now holds the rest of the budget.
  EXPECT_STREQ(blocked_by(ledger, p, scope("openai", "gpt-test"), 0.01), "Global daily");
}

TEST(Limits, LegacyGlobalBudgetUsesTheTarnMonthAndItsText) {
  ProxySettings s;
  s.budget_enforcement_enabled = true;
  s.budget_limit = 20;
  Policy p = compile_policy(s);
  Ledger ledger;
  seed(ledger, {spent(20, 9 * kDay), spent(100, 11 * kDay)});
  auto a = ledger.admit(p, scope("openai", "gpt-test"), {}, kNow, kCycleStart, false);
  ASSERT_TRUE(a.block);
  EXPECT_EQ(block_text(*a.block),
            "Current Tarn month spend reached $20.00 of the $20.00 enforced limit. All outbound API proxy traffic is blocked.");
  s.budget_enforcement_enabled = false;
  EXPECT_FALSE(ledger.admit(compile_policy(s), scope("openai", "gpt-test"), {}, kNow, kCycleStart, false).block);
}

TEST(Limits, RpmAndTpmPerMinute) {
  Policy rpm = policy_of(R"({"providers":{"openai":{"rpm":{"minute":{"enabled":true,"limit":3}}}}})");
  Ledger ledger;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ledger.admit(rpm, scope("openai", "m"), {}, kNow, kCycleStart, false).block);
  auto fourth = ledger.admit(rpm, scope("openai", "m"), {}, kNow, kCycleStart, false);
  ASSERT_TRUE(fourth.block);
  EXPECT_EQ(fourth.block->entry->unit, Unit::rpm);
  EXPECT_FALSE(ledger.admit(rpm, scope("anthropic", "m"), {}, kNow, kCycleStart, false).block);
  EXPECT_FALSE(ledger.admit(rpm, scope("openai", "m"), {}, kNow + 61'000, kCycleStart, false).block) << "a minute later";

  Policy tpm = policy_of(R"({"global":{"tpm":{"enabled":true,"limit":1000}}})");
  Ledger tl;
  auto first = tl.admit(tpm, scope("openai", "m"), Reservation{0, 600}, kNow, kCycleStart, false);
  ASSERT_TRUE(first.ticket);
  EXPECT_TRUE(tl.admit(tpm, scope("openai", "m"), Reservation{0, 600}, kNow, kCycleStart, false).block) << "reserved tokens count";
  tl.settle(*first.ticket, 0.0, 300, kNow);
  EXPECT_FALSE(tl.admit(tpm, scope("openai", "m"), Reservation{0, 600}, kNow, kCycleStart, false).block) << "settled to 300";
}

TEST(Limits, KillSwitches) {
  struct Case {
    const char* name;
    const char* field;
    const char* map;
    RequestScope request;
    bool blocked;
  } cases[] = {
      {"provider", "provider", R"({"openai":true})", scope("openai", "gpt-test"), true},
      {"provider off", "provider", R"({"openai":false})", scope("openai", "gpt-test"), false},
      {"other provider", "provider", R"({"anthropic":true})", scope("openai", "gpt-test"), false},
      {"model by alias", "model", R"({"gpt-test":1})", scope("openai", "gpt-test-2026-01-01"), true},
      {"provider:model", "model", R"({"openai:gpt-test":true})", scope("openai", "gpt-test"), true},
      {"project", "project", R"({"alpha":true})", scope("openai", "gpt-test", "alpha"), true},
      {"project spares others", "project", R"({"alpha":true})", scope("openai", "gpt-test", "beta"), false},
  };
  for (const Case& c : cases) {
    ProxySettings s;
    nlohmann::json m = nlohmann::json::parse(c.map);
    if (std::string(c.field) == "provider") s.provider_killswitches = m;
    if (std::string(c.field) == "model") s.model_killswitches = m;
    if (std::string(c.field) == "project") s.project_killswitches = m;
    EXPECT_EQ(!kill_switch_reason(compile_policy(s), c.request).empty(), c.blocked) << c.name;
  }
  ProxySettings all;
  all.kill_switch_active = true;
  EXPECT_EQ(kill_switch_reason(compile_policy(all), scope("x", "y")), "Kill switch is active \xe2\x80\x94 API calls are blocked.");
}

struct Env {
  Catalogue catalogue = fixture();
  Ledger ledger;
  Policy policy;
  RequestInfo info;
  Decision decide_for(RequestScope r) {
    return proxy::decide(AdmissionInput{&policy, &catalogue, &ledger, std::move(r), &info, kNow, kCycleStart});
  }
};

TEST(FlightRules, ObserveRerouteAndBlock) {
  auto make = [&](const char* mode, const char* fallback) {
    nlohmann::json doc = nlohmann::json::parse(
        R"({"providers":{"openai":{"models":{"gpt-test":{"budget":{"daily":{"enabled":true,"limit":1}}}}}}})");
    doc["flight_rules"] = {{"action_mode", mode}, {"provider_fallback_models", {{"openai", fallback}}}};
    auto env = std::make_unique<Env>();
    env->policy = policy_of(doc.dump().c_str());
    env->info.max_output = 1;
    seed(env->ledger, {spent(1, kHour)});
    return env;
  };
  {
    auto e = make("block", "gpt-mini");
    Decision d = e->decide_for(scope("openai", "gpt-test"));
    EXPECT_FALSE(d.forward);
    EXPECT_EQ(d.refusal, RefusalKind::budget);
    EXPECT_NE(d.reason.find("Provider openai Model gpt-test daily budget limit of $1.00"), std::string::npos) << d.reason;
    EXPECT_FALSE(d.flight);
  }
  {
    auto e = make("observe", "");
    Decision d = e->decide_for(scope("openai", "gpt-test"));
    EXPECT_TRUE(d.forward);
    EXPECT_TRUE(d.observed);
    EXPECT_EQ(d.flight, FlightEvent::observed);
    EXPECT_TRUE(d.ticket);
  }
  {
    auto e = make("reroute_same_provider_model", "gpt-mini");
    Decision d = e->decide_for(scope("openai", "gpt-test"));
    EXPECT_TRUE(d.forward);
    EXPECT_TRUE(d.rerouted);
    EXPECT_EQ(d.scope.model, "gpt-mini");
    ASSERT_NE(d.model, nullptr);
    EXPECT_EQ(d.model->id, "gpt-mini");
    EXPECT_EQ(d.flight, FlightEvent::reroute_executed);
  }
  {
    auto e = make("reroute_same_provider_model", "");
    Decision d = e->decide_for(scope("openai", "gpt-test"));
    EXPECT_FALSE(d.forward);
    EXPECT_EQ(d.flight, FlightEvent::reroute_failed);
    EXPECT_EQ(d.flight_status, "failed_no_fallback");
  }
  {
    auto e = make("reroute_same_provider_model", "gpt-mini");  // a form body cannot carry a rewritten model
    AdmissionInput in{&e->policy, &e->catalogue, &e->ledger, scope("openai", "gpt-test"), &e->info, kNow, kCycleStart, false};
    Decision d = proxy::decide(in);
    EXPECT_FALSE(d.forward);
    EXPECT_EQ(d.flight_status, "failed_not_rewritable");
  }
  {
    auto e = make("reroute_same_provider_model", "gpt-test-2026-01-01");  // same model under an alias
    EXPECT_EQ(e->decide_for(scope("openai", "gpt-test")).flight_status, "failed_no_fallback");
  }
  {
    // The fallback is under the same exhausted provider budget: standard enforcement wins.
    auto e = std::make_unique<Env>();
    e->policy = policy_of(R"({"providers":{"openai":{"budget":{"daily":{"enabled":true,"limit":1}}}},
                             "flight_rules":{"action_mode":"reroute_same_provider_model","provider_fallback_models":{"openai":"gpt-mini"}}})");
    seed(e->ledger, {spent(1, kHour)});
    Decision d = e->decide_for(scope("openai", "gpt-test"));
    EXPECT_FALSE(d.forward);
    EXPECT_EQ(d.flight_status, "failed_fallback_blocked");
  }
  {
    // Kill switches are not limits: observe does not soften them.
    auto e = make("observe", "");
    e->policy.killed_providers.insert("openai");
    Decision d = e->decide_for(scope("openai", "gpt-test"));
    EXPECT_FALSE(d.forward);
    EXPECT_EQ(d.refusal, RefusalKind::kill_switch);
  }
}

// A refusal carries what it was for, so the alerts never read it back out of the text.
TEST(Admission, ARefusalNamesTheLimitItWasRefusedFor) {
  const struct {
    const char* name;
    double spent_usd;
    std::int64_t max_output;  // the request's own reservation grows with it
    bool kill_provider, kill_all;
    RefusedFor want;
  } cases[] = {
      {"a reached limit", 1, 1, false, false,
       {RefusalKind::budget, "Provider openai Model gpt-test", "daily", 1, true}},
      {"a call that would cross it", 0.5, 10'000'000, false, false,
       {RefusalKind::budget, "Provider openai Model gpt-test", "daily", 1, false}},
      {"a provider's kill switch", 0, 1, true, false, {RefusalKind::kill_switch, "Provider openai", "", 0, true}},
      {"the global kill switch", 0, 1, true, true, {RefusalKind::kill_switch, "Global", "", 0, true}},
  };
  for (const auto& c : cases) {
    Env e;
    e.policy = policy_of(R"({"providers":{"openai":{"models":{"gpt-test":{"budget":{"daily":{"enabled":true,"limit":1}}}}}}})");
    if (c.kill_provider) e.policy.killed_providers.insert("openai");
    e.policy.kill_all = c.kill_all;
    e.info.max_output = c.max_output;
    if (c.spent_usd > 0) seed(e.ledger, {spent(c.spent_usd, kHour)});
    const Decision d = e.decide_for(scope("openai", "gpt-test"));
    ASSERT_FALSE(d.forward) << c.name;
    EXPECT_EQ(d.refused.kind, c.want.kind) << c.name;
    EXPECT_EQ(d.refused.scope, c.want.scope) << c.name;
    EXPECT_EQ(d.refused.window, c.want.window) << c.name;
    EXPECT_EQ(d.refused.limit, c.want.limit) << c.name;
    EXPECT_EQ(d.refused.reached, c.want.reached) << c.name << ": " << d.reason;
  }
}

TEST(FlightRules, ObserveOverrideWithoutModeReadsObserve) {
  EXPECT_EQ(parse_flight_rules(nlohmann::json::parse(R"({"observe_override":true})")).mode, FlightMode::observe);
  EXPECT_EQ(parse_flight_rules(nlohmann::json::parse(R"({})")).mode, FlightMode::block);
  auto fr = parse_flight_rules(nlohmann::json::parse(R"({"provider_fallback_models":{"OpenAI":" m ","google":"  "}})"));
  EXPECT_EQ(fr.provider_fallback, (std::map<std::string, std::string>{{"openai", "m"}}));
}

TEST(Limits, FiftyConcurrentRequestsAgainstABudgetThatFitsThree) {
  Env env;
  env.policy = policy_of(R"({"global":{"budget":{"daily":{"enabled":true,"limit":1}}}})");
  seed(env.ledger, {spent(0.70, kHour)});
  // gpt-test: 1000 output tokens at $8/M = $0.008 + input; pick input so one request reserves $0.09.
  env.info.max_output = 1000;
  env.info.input_estimate = 41'000;  // 41k * $2/M = $0.082 -> $0.090 in total
  const double each = reservation_for(env.info, env.catalogue.find("openai", "gpt-test")).usd;
  ASSERT_NEAR(each, 0.09, 1e-9);
  std::atomic<int> admitted{0}, go{0};
  std::vector<std::thread> threads;
  std::vector<Decision> decisions(50);
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      decisions[static_cast<std::size_t>(i)] = env.decide_for(scope("openai", "gpt-test"));
      if (decisions[static_cast<std::size_t>(i)].forward) ++admitted;
    });
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 3);  // 0.70 + 3 * 0.09 = 0.97; a fourth would reach 1.06
  // Settling below the reservation frees room for exactly what is left.
  for (const Decision& d : decisions)
    if (d.ticket) env.ledger.settle(*d.ticket, 0.05, 10, kNow);
  EXPECT_TRUE(env.decide_for(scope("openai", "gpt-test")).forward);  // 0.85 + 0.09 = 0.94
  EXPECT_FALSE(env.decide_for(scope("openai", "gpt-test")).forward);  // 1.03 would pass the limit
}

TEST(Errors, EachProviderFormatCarriesTheMessage) {
  struct Case {
    Dialect dialect;
    RefusalKind kind;
    int status;
    const char* pointer;
  } cases[] = {
      {Dialect::openai, RefusalKind::rate_limit, 429, "/error/message"},
      {Dialect::openai, RefusalKind::budget, 403, "/error/message"},
      {Dialect::anthropic, RefusalKind::kill_switch, 403, "/error/message"},
      {Dialect::google, RefusalKind::rate_limit, 429, "/error/message"},
  };
  for (const Case& c : cases) {
    Refusal r = make_refusal(c.dialect, c.kind, "limit X");
    EXPECT_EQ(r.status, c.status);
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.at(nlohmann::json::json_pointer(c.pointer)), "limit X");
  }
  EXPECT_EQ(nlohmann::json::parse(make_refusal(Dialect::anthropic, RefusalKind::budget, "m").body)["type"], "error");
  EXPECT_EQ(nlohmann::json::parse(make_refusal(Dialect::google, RefusalKind::rate_limit, "m").body)["error"]["status"],
            "RESOURCE_EXHAUSTED");
}

}  // namespace
}  // namespace tarn::proxy

namespace tarn::proxy {
namespace {

TEST(Limits, DollarLimitsNeverAdmitCallsOfUnknownCost) {
  struct Case {
    const char* name;
    const char* limits;
    const char* model;
    bool forward;
  } cases[] = {
      {"dated id of a priced model is priced", R"({"global":{"budget":{"daily":{"enabled":true,"limit":5}}}})",
       "gpt-mini-2024-05-13", true},
      {"unpriced model under an enforced dollar limit", R"({"global":{"budget":{"daily":{"enabled":true,"limit":5}}}})",
       "gpt-unpriced", false},
      {"model missing from the catalogue", R"({"providers":{"openai":{"budget":{"monthly":{"enabled":true,"limit":5}}}}})",
       "gpt-from-next-year", false},
      {"a dollar limit of another provider does not apply", R"({"providers":{"anthropic":{"budget":{"daily":{"enabled":true,"limit":5}}}}})",
       "gpt-unpriced", true},
      {"rates need no price", R"({"global":{"rpm":{"enabled":true,"limit":5}}})", "gpt-unpriced", true},
      {"a disabled dollar limit needs no price", R"({"global":{"budget":{"daily":{"enabled":false,"limit":5}}}})",
       "gpt-unpriced", true},
      {"a request naming no model is no generation", R"({"global":{"budget":{"daily":{"enabled":true,"limit":5}}}})", "",
       true},
  };
  for (const Case& c : cases) {
    Env env;
    env.policy = policy_of(c.limits);
    env.info.model = c.model;
    Decision d = env.decide_for(scope("openai", c.model));
    EXPECT_EQ(d.forward, c.forward) << c.name << ": " << d.reason;
    if (!c.forward) {
      EXPECT_EQ(d.refusal, RefusalKind::budget) << c.name;
      EXPECT_NE(d.reason.find(std::string("the price of ") + c.model + " is unknown"), std::string::npos) << d.reason;
    }
  }
}

TEST(Limits, TwentyConcurrentDatedCallsFitATinyBudgetOnlyAsFarAsItGoes) {
  Env env;
  env.policy = policy_of(R"({"global":{"budget":{"daily":{"enabled":true,"limit":0.01}}}})");
  env.info.model = "gpt-test-2025-02-03";
  env.info.max_output = 1000;  // $0.008 of output at gpt-test's price: one call fits, two do not
  env.info.input_estimate = 10;
  std::atomic<int> admitted{0}, go{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (env.decide_for(scope("openai", "gpt-test-2025-02-03")).forward) ++admitted;
    });
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
}  // namespace tarn::proxy

namespace tarn::proxy {
namespace {

TEST(Limits, RateRefusalsSayWhenTheMinuteHasRoom) {
  Policy rpm = policy_of(R"({"global":{"rpm":{"enabled":true,"limit":2}}})");
  struct Case {
    std::vector<std::int64_t> earlier_ms;  // requests admitted this long before kNow
    std::int64_t want_s;
  } cases[] = {
      {{0, 0}, 60},           // both just now: the whole minute
      {{50'000, 0}, 10},      // the older one leaves in 10 s
      {{58'500, 58'400}, 1},  // the last second of the window
      {{30'000, 20'000}, 30},
  };
  for (const Case& c : cases) {
    Ledger ledger;
    // kNow sits on a second boundary, so these land in whole seconds.
    for (std::int64_t ago : c.earlier_ms)
      ASSERT_FALSE(ledger.admit(rpm, scope("openai", "m"), {}, kNow - ago, kCycleStart, false).block);
    auto third = ledger.admit(rpm, scope("openai", "m"), {}, kNow, kCycleStart, false);
    ASSERT_TRUE(third.block);
    EXPECT_EQ(third.block->retry_after_s, c.want_s) << c.earlier_ms[0];
  }
}

}  // namespace
}  // namespace tarn::proxy

namespace tarn::proxy {
namespace {

// Each window holds the rows whose time is at or after its start, to the millisecond, as
// "/stats" counts them, however the edges fall on minutes and hours; a row settles at its
// request's start, the time of its row.
TEST(Limits, WindowsHoldExactlyTheRowsStatsCountsAsTimeMoves) {
  const std::int64_t now = kNow + 30'017;  // edges in the middle of a minute
  const std::int64_t cycle_start = now - 10 * kDay - 20 * kMin - 1;  // not on an hour
  const Policy p = policy_of(R"({"global":{"budget":{
      "hourly":{"enabled":true,"limit":1000},"daily":{"enabled":true,"limit":1000},"monthly":{"enabled":true,"limit":1000}}},
      "providers":{"openai":{"budget":{"monthly":{"enabled":true,"limit":1000}}}}})");
  // One row just inside and one just outside each edge, with its own price so a sum shows
  // which rows it holds.
  struct Row {
    std::int64_t time_ms;
    double usd;
  };
  const std::vector<Row> rows = {
      {now - kHour - 1, 0.01},       {now - kHour, 0.02},        {now - kDay - 1, 0.04},
      {now - kDay, 0.08},            {cycle_start - 1, 0.16},    {cycle_start, 0.32},
      {now - 30 * kDay - 1, 0.64},   {now - 30 * kDay, 1.28},    {now - 30 * kDay + 45'000, 2.56},
  };
  Ledger ledger;
  std::vector<SpendSample> samples;
  for (const Row& r : rows) samples.push_back({r.time_ms, "openai", "gpt-test", std::nullopt, r.usd, 10, 0, 0});
  seed(ledger, samples);
  // A request that starts before the hour's edge and ends after it counts at its start.
  auto late = ledger.admit(p, scope("openai", "gpt-test"), Reservation{0.5, 0}, now - kHour + 10, cycle_start, false);
  ASSERT_TRUE(late.ticket);

  for (std::int64_t later : {std::int64_t{0}, std::int64_t{5}, std::int64_t{44'999}, std::int64_t{45'000}, kMin}) {
    const std::int64_t t = now + later;
    if (later == kMin) ledger.settle(*late.ticket, 5.12, 10, now);
    auto expect = [&](std::int64_t start) {
      double usd = 0;
      std::int64_t n = 0;
      for (const Row& r : rows)
        if (r.time_ms >= start) usd += r.usd, ++n;
      if (later == kMin && now - kHour + 10 >= start) usd += 5.12, ++n;
      return std::make_pair(usd, n);
    };
    const nlohmann::json spend = ledger.scope_spend(p, t, cycle_start);
    const std::pair<const char*, std::int64_t> windows[] = {{"Global hourly", t - kHour},
                                                           {"Global daily", t - kDay},
                                                           {"Global monthly", cycle_start},
                                                           {"Provider openai monthly", t - 30 * kDay}};
    for (const auto& [label, start] : windows) {
      const auto [usd, n] = expect(start);
      ASSERT_TRUE(spend.contains(label)) << spend.dump();
      EXPECT_EQ(spend[label]["known_rows"], n) << label << " +" << later << " ms";
      EXPECT_NEAR(spend[label]["spend_usd"].get<double>(), usd, 1e-12) << label << " +" << later << " ms";
    }
  }
}

// Money is counted in whole units: a burst of reservations leaves exactly nothing in flight
// once settled, and a hundred cent-and-a-bit calls sum to their exact total.
TEST(Limits, MoneyIsSummedExactly) {
  Ledger ledger;
  const Policy p = policy_of(R"({"global":{"budget":{"daily":{"enabled":true,"limit":100}}}})");
  std::vector<Ledger::Ticket> tickets;
  for (int i = 0; i < 100; ++i) {
    auto a = ledger.admit(p, scope("openai", "gpt-test"), Reservation{0.1 + 0.001 * (i % 7), 0}, kNow, kCycleStart, false);
    ASSERT_TRUE(a.ticket);
    tickets.push_back(*a.ticket);
  }
  for (const auto& t : tickets) ledger.settle(t, 0.07, 0, kNow);
  const nlohmann::json spend = ledger.scope_spend(p, kNow, kCycleStart)["Global daily"];
  EXPECT_EQ(spend["in_flight_reserved_usd"].get<double>(), 0.0);
  EXPECT_EQ(spend["spend_usd"].get<double>(), 7.0);
  EXPECT_EQ(spend["known_rows"], 100);
  // Spent exactly to the limit: the next call is refused as reached, not as "would exceed".
  Ledger full;
  seed(full, std::vector<SpendSample>(10, SpendSample{kNow - kMin, "openai", "gpt-test", std::nullopt, 0.1, 0, 0, 0}));
  const Policy one = policy_of(R"({"global":{"budget":{"daily":{"enabled":true,"limit":1}}}})");
  auto a = full.admit(one, scope("openai", "gpt-test"), Reservation{0, 0}, kNow, kCycleStart, false);
  ASSERT_TRUE(a.block);
  EXPECT_EQ(a.block->used, 1.0);
}

}  // namespace
}  // namespace tarn::proxy
