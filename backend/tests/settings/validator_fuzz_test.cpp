// Seeded mutations of a valid settings update: the validator must never crash, must answer
// with one of its statuses and a reason, and whatever it accepts must validate again.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "settings/settings_update.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

// Mostly real policy keys, so that mutations often land on names the validator handles, plus a key
// with a leading space and an empty one.
const char* const kWords[] = {"global", "providers", "models",  "projects", "budget", "monthly", "daily",
                              "hourly", "rpm",       "tpm",     "minute",   "enabled", "limit",  "warning",
                              "openai", "gpt-4o",    " pad",    "",         "flight_rules", "action_mode"};

// Besides scalars this also returns an empty object and a mixed array, to put containers where
// numbers or flags belong. Integers run from -100 to 899, fractions from 0 to 99.999, and 1e300 is
// huge but still finite.
json random_scalar(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<int>(rng() % 1000) - 100;
    case 3: return static_cast<double>(rng() % 100000) / 1000.0;
    case 4: return kWords[rng() % std::size(kWords)];
    case 5: return json::object();
    case 6: return json::array({1, "x"});
    default: return 1e300;
  }
}

// Walks down a random path and changes one spot on it. Where the walk stops, an object has a one
// in three chance of gaining or overwriting a key; otherwise the value itself is replaced.
void mutate(json& v, std::mt19937& rng, int depth = 0) {
  // The test for an empty object must come before the modulo by v.size() below, which would
  // otherwise divide by zero.
  if (!v.is_object() || v.empty() || depth > 6 || rng() % 4 == 0) {
    if (rng() % 3 == 0 && v.is_object()) {
      v[kWords[rng() % std::size(kWords)]] = random_scalar(rng);
    } else {
      v = random_scalar(rng);
    }
    return;
  }
  auto it = v.begin();
  std::advance(it, static_cast<long>(rng() % v.size()));
  if (rng() % 5 == 0) {
    v.erase(it);
  } else {
    mutate(*it, rng, depth + 1);
  }
}

TEST(ValidatorFuzz, MutatedUpdatesAlwaysGetAWellFormedAnswer) {
  ModelProviderTable models;
  models.add("gpt-4o", "openai");
  const json base{
      {"expected_limits_revision", 0},
      {"budget_limit", 100},
      {"enforced_limits_v1",
       {{"global", {{"budget", {{"monthly", {{"enabled", true}, {"limit", 100}, {"warning", 80}}}}}}},
        {"providers", {{"openai", {{"budget", {{"daily", {{"enabled", true}, {"limit", 10}}}}}, {"rpm", {{"minute", {{"enabled", true}, {"limit", 60}}}}},
                                   {"models", {{"gpt-4o", {{"tpm", {{"enabled", true}, {"limit", 1000}}}}}}}}}}},
        {"projects", {{"apollo", {{"models", {{"gpt-4o", {{"budget", {{"monthly", {{"enabled", true}, {"limit", 20}}}}}}}}}}}}},
        {"flight_rules", {{"action_mode", "observe"}}}}}};
  ASSERT_EQ(plan_settings_update(json::object(), base, models).status, 200);
  // A violation code added to the validator has to be added here too, or the loop fails on it.
  const std::set<std::string> known_codes = {"invalid_shape", "invalid_number", "ancestor_unknown", "ambiguous_model",
                                             "provider_unknown", "hierarchy", "legacy_mismatch"};
  // The fixed seed gives the same sequence of mutations on every run, so a failure can be
  // repeated.
  std::mt19937 rng(20261221);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    json body = base;
    for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) mutate(body["enforced_limits_v1"], rng);
    // This has to follow the policy mutations: it may turn the whole body into a number or an
    // array, and indexing that by key would throw.
    if (rng() % 4 == 0) mutate(body, rng);
    const auto plan = plan_settings_update(json::object(), body, models);
    ASSERT_TRUE(plan.status == 200 || plan.status == 400 || plan.status == 409 || plan.status == 422) << body.dump();
    if (plan.status == 200) {
      ++accepted;
      // Accepted documents are stable: checking the stored policy again finds nothing.
      EXPECT_TRUE(validate_policy(plan.next["enforced_limits_v1"], models).empty()) << body.dump();
    } else {
      ++refused;
      EXPECT_FALSE(plan.detail.empty()) << body.dump();
      if (plan.status == 422) {
        ASSERT_FALSE(plan.violations.empty()) << body.dump();
        for (const auto& v : plan.violations) EXPECT_TRUE(known_codes.count(v.code)) << v.code;
      }
    }
  }
  // The mutations must exercise both outcomes, or the test proves nothing.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace tarn::backend
