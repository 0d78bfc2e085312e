#include <gtest/gtest.h>

#include "settings/settings_fields.hpp"
#include "settings/settings_update.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

const ModelProviderTable kModels;

json monthly(const json& bucket) { return json{{"global", {{"budget", {{"monthly", bucket}}}}}}; }

TEST(SettingsUpdate, PartialUpdateKeepsOtherKeysAndDefaults) {
  const json stored{{"ghost_handoff_prompt_template", "keep me"}, {"limits_revision", 3}};
  const auto plan = plan_settings_update(stored, json{{"background_recording", {{"frontier_enabled", false}}}}, kModels);
  ASSERT_EQ(plan.status, 200) << plan.detail;
  EXPECT_EQ(plan.next["ghost_handoff_prompt_template"], "keep me");
  EXPECT_EQ(plan.next["background_recording"], (json{{"enabled", true}, {"frontier_enabled", false}, {"api_enabled", true}}));
  EXPECT_EQ(plan.next["limits_revision"], 3);  // not a limits change
  EXPECT_FALSE(plan.limits_changed);
}

TEST(SettingsUpdate, WrongTypesAreRefusedNamingTheField) {
  struct Case {
    json body;
    const char* detail;
  } cases[] = {
      {json::array(), "The settings update must be a JSON object."},
      {json{{"budget_limit", "100"}}, "budget_limit must be a number"},
      {json{{"kill_switch_active", 1}}, "kill_switch_active must be true or false"},
      {json{{"projects", json::array()}}, "projects must be an object"},
      {json{{"background_recording", {{"enabled", "no"}}}}, "background_recording.enabled must be true or false"},
      {json{{"expected_limits_revision", -1}}, "expected_limits_revision must be a non-negative integer"},
      {json{{"limits_revision", 9}}, "limits_revision is kept by the backend; send expected_limits_revision"},
      {json{{"pin", 1234}}, "pin must be a string of 4 digits"},
      {json{{"expected_limits_revision", 0}, {"enforced_limits_v1", {{"flight_rules", {{"action_mode", "panic"}}}}}},
       "enforced_limits_v1.flight_rules.action_mode must be observe, block or reroute_same_provider_model"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_settings_update(json::object(), c.body, kModels);
    EXPECT_EQ(plan.status, 400) << c.body.dump();
    EXPECT_EQ(plan.detail, c.detail);
  }
}

TEST(SettingsUpdate, LimitsChangesNeedTheCurrentRevision) {
  const json stored{{"limits_revision", 4}};
  EXPECT_EQ(plan_settings_update(stored, json{{"budget_limit", 10}}, kModels).status, 409);
  EXPECT_EQ(plan_settings_update(stored, json{{"budget_limit", 10}, {"expected_limits_revision", 3}}, kModels).status, 409);
  const auto ok = plan_settings_update(stored, json{{"budget_limit", 10}, {"expected_limits_revision", 4}}, kModels);
  ASSERT_EQ(ok.status, 200) << ok.detail;
  EXPECT_EQ(ok.next["limits_revision"], 5);
  EXPECT_TRUE(ok.limits_changed);
}

// Two windows: each save names the revision of the keys it was planned from, and a save planned
// from a state another window has since changed is refused whole.
TEST(SettingsUpdate, ASavePlannedFromAnOlderKeyIsRefused) {
  const json webhook_a{{"channels", {{"http_webhook", {{"enabled", true}, {"recipient", "https://a.example/hook"}}}}}};
  const json webhook_b{{"channels", {{"http_webhook", {{"enabled", true}, {"recipient", "https://b.example/hook"}}}}}};
  auto first = plan_settings_update(json::object(), json{{"warning_notifications", webhook_a}, {"expected_revisions", {{"warning_notifications", 0}}}}, kModels);
  ASSERT_EQ(first.status, 200) << first.detail;
  EXPECT_EQ(first.next["settings_revisions"], (json{{"warning_notifications", 1}}));
  // The other window still plans from revision 0: refused, nothing changes.
  const auto stale = plan_settings_update(first.next, json{{"warning_notifications", webhook_b}, {"expected_revisions", {{"warning_notifications", 0}}}}, kModels);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.detail, "warning_notifications was changed in another window first (revision 1). Nothing was saved; review the current settings.");
  // A key the save does not change keeps its revision; one it changes moves on.
  const auto other = plan_settings_update(first.next, json{{"background_monitoring", true}, {"expected_revisions", {{"background_monitoring", 0}}}}, kModels);
  ASSERT_EQ(other.status, 200) << other.detail;
  EXPECT_EQ(other.next["settings_revisions"], (json{{"warning_notifications", 1}, {"background_monitoring", 1}}));
  const auto same = plan_settings_update(other.next, json{{"background_monitoring", true}}, kModels);
  EXPECT_EQ(same.next["settings_revisions"], other.next["settings_revisions"]);
  // Limits changes move both their own revision and the keys' ones.
  const auto limits = plan_settings_update(json::object(), json{{"budget_limit", 10}, {"expected_limits_revision", 0}}, kModels);
  ASSERT_EQ(limits.status, 200) << limits.detail;
  EXPECT_EQ(limits.next["settings_revisions"].value("enforced_limits_v1", 0), 1);
  for (const json& bad : {json{{"expected_revisions", 3}}, json{{"expected_revisions", {{"projects", -1}}}},
                          json{{"settings_revisions", json::object()}}})
    EXPECT_EQ(plan_settings_update(json::object(), bad, kModels).status, 400) << bad.dump();
}

TEST(SettingsUpdate, LegacyFieldsFollowTheGlobalMonthlyBucket) {
  // Legacy fields alone edit the bucket, starting from the stored legacy values.
  const json stored{{"budget_limit", 50}, {"warning_limit", 40}, {"budget_enforcement_enabled", true}};
  auto plan = plan_settings_update(stored, json{{"budget_limit", 80}, {"expected_limits_revision", 0}}, kModels);
  ASSERT_EQ(plan.status, 200) << plan.detail;
  EXPECT_EQ(plan.next["enforced_limits_v1"], monthly(json{{"enabled", true}, {"limit", 80}, {"warning", 40}}));
  EXPECT_EQ(plan.next["budget_limit"], 80.0);

  // A new policy re-derives the legacy fields.
  plan = plan_settings_update(stored,
                              json{{"enforced_limits_v1", monthly(json{{"enabled", false}, {"limit", 25}})},
                                   {"expected_limits_revision", 0}},
                              kModels);
  ASSERT_EQ(plan.status, 200) << plan.detail;
  EXPECT_EQ(plan.next["budget_limit"], 25.0);
  EXPECT_EQ(plan.next["warning_limit"], 0.0);
  EXPECT_EQ(plan.next["budget_enforcement_enabled"], false);

  // Both at once must agree.
  plan = plan_settings_update(stored,
                              json{{"enforced_limits_v1", monthly(json{{"enabled", true}, {"limit", 25}})},
                                   {"budget_limit", 30},
                                   {"expected_limits_revision", 0}},
                              kModels);
  EXPECT_EQ(plan.status, 422);
  ASSERT_EQ(plan.violations.size(), 1u);
  EXPECT_EQ(plan.violations[0].code, "legacy_mismatch");
  EXPECT_EQ(plan.detail, "Legacy global fields must match the canonical monthly policy.");
}

TEST(SettingsUpdate, ViolationsRefuseTheWholeUpdate) {
  const json body{{"ghost_handoff_prompt_template", "new"},
                  {"warning_limit", 90},
                  {"budget_limit", 50},
                  {"budget_enforcement_enabled", true},
                  {"expected_limits_revision", 0}};
  const auto plan = plan_settings_update(json::object(), body, kModels);
  EXPECT_EQ(plan.status, 422);
  ASSERT_FALSE(plan.violations.empty());
  EXPECT_EQ(plan.violations[0].code, "invalid_number");
  EXPECT_TRUE(plan.next.is_null());  // nothing to store, not even the template
}

TEST(SettingsUpdate, OnlyConflictsTheEditBringsInAreReported) {
  // Stored while the catalogue still knew the model; now its provider is unknown.
  const json stored{{"enforced_limits_v1", {{"models", {{"retired-model", {{"budget", {{"daily", {{"enabled", true}, {"limit", 5}}}}}}}}}}}};
  json policy = stored["enforced_limits_v1"];
  policy["flight_rules"] = json{{"action_mode", "observe"}};
  auto plan = plan_settings_update(stored, json{{"enforced_limits_v1", policy}, {"expected_limits_revision", 0}}, kModels);
  EXPECT_EQ(plan.status, 200) << plan.detail;
  policy["global"] = json{{"budget", {{"monthly", {{"enabled", true}, {"limit", -1}}}}}};
  plan = plan_settings_update(stored, json{{"enforced_limits_v1", policy}, {"expected_limits_revision", 0}}, kModels);
  EXPECT_EQ(plan.status, 422);
  // The new invalid number, and what it does to the entry below it; not the old unknown provider.
  std::vector<std::string> codes;
  for (const auto& v : plan.violations) codes.push_back(v.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"invalid_number", "ancestor_unknown"}));
}

TEST(SettingsUpdate, KillSwitchChangeIsFlaggedForThePin) {
  const json stored{{"kill_switch_active", false}};
  auto plan = plan_settings_update(stored, json{{"kill_switch_active", true}, {"pin", "1234"}}, kModels);
  ASSERT_EQ(plan.status, 200);
  EXPECT_TRUE(plan.kill_switch_change);
  EXPECT_EQ(plan.pin, "1234");
  EXPECT_FALSE(plan.next.contains("pin"));  // the PIN is never stored
  plan = plan_settings_update(stored, json{{"kill_switch_active", false}}, kModels);
  EXPECT_FALSE(plan.kill_switch_change);  // no change, no PIN needed
}

}  // namespace
}  // namespace tarn::backend

namespace tarn::backend {
namespace {

TEST(SettingsFields, EveryStoredFieldIsCheckedByType) {
  struct Case {
    nlohmann::json body;
    const char* detail;  // nullptr: stored
  } cases[] = {
      {{{"warning_notifications", {{"in_app", "yes"}}}}, "warning_notifications.in_app must be true or false"},
      {{{"warning_notifications", {{"master_enabled", 1}}}}, "warning_notifications.master_enabled must be true or false"},
      {{{"warning_notifications", {{"email_enabled", nullptr}}}}, "warning_notifications.email_enabled must be true or false"},
      {{{"warning_notifications", {{"webhook_url", 5}}}}, "warning_notifications.webhook_url must be a string"},
      {{{"warning_notifications", {{"content", {{"privacy_mode", "on"}}}}}}, "warning_notifications.content.privacy_mode must be true or false"},
      {{{"warning_notifications", {{"channels", {{"email", {{"enabled", "x"}}}}}}}}, "warning_notifications.channels.email.enabled must be true or false"},
      {{{"warning_notifications", {{"channels", {{"sms", {{"recipient", 7}}}}}}}}, "warning_notifications.channels.sms.recipient must be a string"},
      {{{"warning_notifications", {{"channels", {{"sms", {{"severities", {1}}}}}}}}}, "warning_notifications.channels.sms.severities must list texts"},
      {{{"warning_notifications", {{"channels", {{"sms", 1}}}}}}, "warning_notifications.channels.sms must be an object"},
      {{{"warning_notifications", {{"in_app", false}, {"channels", {{"email", {{"enabled", true}, {"recipient", "a@b.c"}, {"severities", {"limit"}}, {"sent_count", 3}}}}}}}}, nullptr},
      {{{"provider_killswitches", {{"openai", "yes"}}}}, "provider_killswitches.openai must be true or false"},
      {{{"model_killswitches", {{"gpt-4o", true}}}}, nullptr},
      {{{"projects", {{"alpha", {{"limit", "ten"}}}}}}, "projects.alpha.limit must be a number"},
      {{{"projects", {{"alpha", {{"limit", 10}, {"spendVerified", true}, {"note", "x"}}}}}}, nullptr},
      {{{"ghost_handoff_prompt_template", std::string(70'000, 'x')}}, "ghost_handoff_prompt_template is longer than 65536 bytes"},
      // Unknown keys are kept, within bounds.
      {{{"future_toggle", true}}, nullptr},
      {{{"junk", std::string(20'000, 'x')}}, "The value of junk is larger than 16384 bytes"},
      {{{std::string(65, 'k'), 1}}, "A settings key must be 1 to 64 bytes long"},
      {{{"bad key", 1}}, "The settings key bad key has characters other than letters, digits, '_', '-' and '.'"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_settings_update(nlohmann::json::object(), c.body, kModels);
    if (c.detail) {
      EXPECT_EQ(plan.status, 400) << c.body.dump().substr(0, 200);
      EXPECT_EQ(plan.detail, c.detail);
    } else {
      EXPECT_EQ(plan.status, 200) << plan.detail;
    }
  }
}

TEST(SettingsFields, UnknownKeysAreBoundedWithoutBlockingOlderDocuments) {
  nlohmann::json stored = nlohmann::json::object();
  for (std::size_t i = 0; i < kMaxUnknownSettingsKeys; ++i) stored["extra_" + std::to_string(i)] = i;
  EXPECT_EQ(plan_settings_update(stored, {{"one_more", 1}}, kModels).status, 400);
  // A key already stored may change, and known keys still save.
  EXPECT_EQ(plan_settings_update(stored, {{"extra_3", 9}}, kModels).status, 200);
  EXPECT_EQ(plan_settings_update(stored, {{"background_monitoring", true}}, kModels).status, 200);
}

}  // namespace
}  // namespace tarn::backend
