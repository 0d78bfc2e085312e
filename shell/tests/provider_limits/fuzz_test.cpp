// Seeded random and mutated documents through the planner and the save path: no crash, every
// rejection is a text, and a rejected save leaves the stored bytes as they were.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "provider_limits/planner.hpp"
#include "provider_limits/policy.hpp"
#include "provider_limits/provider_state.hpp"
#include "random_json.hpp"
#include "temp_dir.hpp"

namespace tarn::provider_limits {
namespace {

using testing_json::RandomJson;

std::optional<std::string> pick_base(RandomJson& r, const json::Value& current, const json::Value& incoming) {
  switch (r.below(4)) {
    case 0: return std::nullopt;
    case 1: return policy_revision(current);
    case 2: return policy_revision(incoming);
    default: return r.text();
  }
}

TEST(PlannerFuzz, WritesNeverChangeThePolicyUnvalidated) {
  RandomJson r(7);
  int writes = 0, validates = 0, refusals = 0;
  for (int i = 0; i < 4000; ++i) {
    const json::Value current = r.below(5) == 0 ? json::Value(nullptr) : r.object(3);
    // Often a copy of the current document with a few changes, so that all plans occur.
    json::Value incoming = current.is_object() && r.below(2) == 0 ? current : r.value(3);
    if (incoming.is_object() && r.below(2) == 0) incoming[r.key()] = r.value(2);
    const auto base = pick_base(r, current, incoming);
    SavePlan plan = plan_save(current, incoming, base);
    if (auto* w = std::get_if<WritePlan>(&plan)) {
      ++writes;
      ASSERT_TRUE(json::equal(policy_fields(w->document), policy_fields(current)))
          << json::write_compact(current) << " <- " << json::write_compact(incoming);
    } else if (auto* refuse = std::get_if<RefusePlan>(&plan)) {
      ++refusals;
      ASSERT_EQ(refuse->message, kConflictMessage);
    } else {
      ++validates;
      ASSERT_EQ(base, policy_revision(current));
    }
  }
  // The generator must reach every plan for the invariants above to mean anything.
  EXPECT_GT(writes, 100);
  EXPECT_GT(validates, 50);
  EXPECT_GT(refusals, 100);
}

TEST(SaveFuzz, RejectedSavesChangeNothing) {
  testing::TempDir dir;
  ProviderStateEnv env;
  prefs::BreakableLock lock;
  env.data_dir = [&]() -> Result<std::filesystem::path> { return dir.path(); };
  env.api_base = []() -> Result<std::string> { return fail("Desktop API base is unavailable."); };
  env.local_token = [] { return std::string("t"); };
  env.write_lock = &lock;
  const auto path = dir.path() / "provider_state_sandbox.json";
  RandomJson r(11);
  int accepted = 0, rejected = 0;
  for (int i = 0; i < 300; ++i) {
    const json::Value stored = r.object(3);
    const std::string stored_text = r.below(3) == 0 ? r.mutate(json::write_pretty(stored)) : json::write_pretty(stored);
    testing::write_file(path, stored_text);
    json::Value incoming = r.below(2) == 0 ? stored : r.value(3);
    if (incoming.is_object() && r.below(2) == 0) incoming[r.key()] = r.value(2);
    const auto base = pick_base(r, stored, incoming);
    std::string mode = r.below(8) == 0 ? r.text() : "sandbox";
    if (mode == "live" || mode == "showcase") mode = "Sandbox";  // another file: not what this test reads
    auto result = save_provider_state(env, mode, incoming, base);
    if (result.ok()) {
      ++accepted;
      auto written = json::parse(testing::read_file(path));
      ASSERT_TRUE(written.ok()) << written.error() << "\n" << testing::read_file(path);
      ASSERT_EQ(*result, policy_revision(incoming));
    } else {
      ++rejected;
      ASSERT_FALSE(result.error().empty());
      ASSERT_EQ(testing::read_file(path), stored_text) << result.error();
    }
  }
  EXPECT_GT(accepted, 20);
  EXPECT_GT(rejected, 20);
}

}  // namespace
}  // namespace tarn::provider_limits
