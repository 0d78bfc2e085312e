// Settings over HTTP: partial updates, the limits revision, the validation codes and the
// PIN-guarded kill switch, against the real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_process.hpp"

namespace tarn::backend::testing {
namespace {

using nlohmann::json;

class SettingsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    b_ = BackendProcess::start(dir_.db(), with_token());
    ASSERT_TRUE(b_);
  }
  std::pair<int, json> post(const std::string& path, const json& body, const char* mode = "live") {
    auto c = b_->client();
    auto r = c.Post(path, httplib::Headers{{"X-Tarn-Mode", mode}}, body.dump(), "application/json");
    if (!r) return {0, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  json get(const std::string& path, const char* mode = "live") {
    auto c = b_->client();
    auto r = c.Get(path, httplib::Headers{{"X-Tarn-Mode", mode}});
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  TempDir dir_;
  std::unique_ptr<BackendProcess> b_;
};

json bucket(double limit) { return json{{"enabled", true}, {"limit", limit}}; }

std::int64_t revision_in(const json& settings, const std::string& name) {
  const json& r = settings.at("settings_revisions");
  return r.contains(name) ? r.at(name).get<std::int64_t>() : 0;
}

TEST_F(SettingsHttp, RevisionGuardsLimitSaves) {
  EXPECT_EQ(get("/settings")["limits_revision"], 0);
  auto [s1, a1] = post("/settings", json{{"budget_limit", 100}, {"budget_enforcement_enabled", true}, {"expected_limits_revision", 0}});
  ASSERT_EQ(s1, 200) << a1.dump();
  EXPECT_EQ(a1["limits_revision"], 1);
  EXPECT_EQ(a1["enforced_limits_v1"]["global"]["budget"]["monthly"]["limit"], 100);
  // A second window still holding revision 0 is refused and told the current one.
  auto [s2, a2] = post("/settings", json{{"budget_limit", 5}, {"expected_limits_revision", 0}});
  EXPECT_EQ(s2, 409);
  EXPECT_EQ(a2["limits_revision"], 1);
  EXPECT_EQ(get("/settings")["budget_limit"], 100.0);
  // Other keys are a plain partial update and leave the limits alone.
  auto [s3, a3] = post("/settings", json{{"ghost_handoff_prompt_template", "Hand this over: {{text}}"}});
  ASSERT_EQ(s3, 200);
  EXPECT_EQ(a3["budget_limit"], 100.0);
  EXPECT_EQ(a3["limits_revision"], 1);
  // Demo modes have their own documents.
  EXPECT_EQ(get("/settings", "sandbox")["budget_limit"], 0);
  // Saved before answered: a restart keeps it.
  b_->signal(SIGTERM);
  ASSERT_EQ(b_->wait_exit(std::chrono::seconds(20)), 0);
  b_ = BackendProcess::start(dir_.db(), with_token());
  ASSERT_TRUE(b_);
  EXPECT_EQ(get("/settings")["ghost_handoff_prompt_template"], "Hand this over: {{text}}");
  EXPECT_EQ(get("/settings")["limits_revision"], 1);
}

TEST_F(SettingsHttp, AMistypedFieldIsRefusedAndEveryReaderKeepsAnswering) {
  auto [s1, a1] = post("/settings", json{{"warning_notifications", {{"in_app", "yes"}, {"channels", json::object()}}}});
  EXPECT_EQ(s1, 400) << a1.dump();
  EXPECT_EQ(a1["detail"], "warning_notifications.in_app must be true or false");
  auto [s2, a2] = post("/settings", json{{"junk", std::string(900'000, 'x')}});
  EXPECT_EQ(s2, 400);
  for (const char* path : {"/settings", "/notifications/status", "/background/status", "/stats"}) {
    auto r = b_->client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path << " " << r->body;
  }
  EXPECT_FALSE(get("/settings").contains("junk"));
}

TEST_F(SettingsHttp, EachViolationCodeIsReported) {
  struct Case {
    json policy;
    const char* code;
  } cases[] = {
      {json{{"global", {{"budget", {{"monthly", {{"enabled", true}, {"limit", -5}}}}}}}}, "invalid_number"},
      {json{{"global", {{"budget", {{"monthly", {{"enabled", true}, {"limit", "lots"}}}}}}},
            {"providers", {{"openai", {{"budget", {{"monthly", bucket(5)}}}}}}}},
       "ancestor_unknown"},
      {json{{"providers", {{"openai", {{"models", {{"gpt-4o", {{"rpm", bucket(5)}}}, {"GPT-4o", {{"rpm", bucket(6)}}}}}}}}}},
       "ambiguous_model"},
      {json{{"models", {{"no-such-model-anywhere", {{"budget", {{"daily", bucket(5)}}}}}}}}, "provider_unknown"},
      {json{{"global", {{"budget", {{"monthly", bucket(200)}}}}}, {"projects", {{"apollo", {{"budget", {{"monthly", bucket(300)}}}}}}}},
       "hierarchy"},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post("/settings", json{{"enforced_limits_v1", c.policy}, {"expected_limits_revision", 0}});
    EXPECT_EQ(status, 422) << c.code << ": " << answer.dump();
    bool found = false;
    for (const auto& v : answer["violations"]) found = found || v["code"] == c.code;
    EXPECT_TRUE(found) << c.code << ": " << answer.dump();
    EXPECT_TRUE(answer["detail"].is_string());
  }
  EXPECT_EQ(get("/settings")["limits_revision"], 0);  // nothing was half-applied
  EXPECT_EQ(get("/settings")["enforced_limits_v1"], json::object());
}

TEST_F(SettingsHttp, MasterPinGuardsTheKillSwitch) {
  EXPECT_EQ(get("/security/pin/status"), (json{{"pin_set", false}, {"locked_seconds", 0}}));
  EXPECT_EQ(post("/security/pin/verify", json{{"pin", "1234"}}).first, 409);
  // Without a PIN the kill switch is the user's to flip.
  EXPECT_EQ(post("/settings", json{{"kill_switch_active", true}}).first, 200);
  EXPECT_EQ(post("/security/pin", json{{"pin", "12a4"}}).first, 400);
  EXPECT_EQ(post("/security/pin", json{{"pin", "2468"}}, "sandbox").first, 400);
  EXPECT_EQ(post("/security/pin", json{{"pin", "2468"}}).first, 200);
  EXPECT_EQ(post("/security/pin", json{{"pin", "1111"}}).first, 403);  // changing needs the current PIN
  EXPECT_EQ(post("/settings", json{{"kill_switch_active", false}}).first, 403);
  EXPECT_EQ(post("/settings", json{{"kill_switch_active", false}, {"pin", "0000"}}).first, 403);
  EXPECT_EQ(get("/settings")["kill_switch_active"], true);
  EXPECT_EQ(post("/settings", json{{"kill_switch_active", false}, {"pin", "2468"}}).first, 200);
  EXPECT_EQ(get("/settings")["kill_switch_active"], false);
  EXPECT_EQ(post("/security/pin/verify", json{{"pin", "2468"}}).first, 200);
  // Repeated failures lock, also for the right PIN, and the status says for how long.
  int last = 0;
  for (int i = 0; i < 5; ++i) last = post("/security/pin/verify", json{{"pin", "9999"}}).first;
  EXPECT_EQ(last, 429);
  auto [status, answer] = post("/security/pin/verify", json{{"pin", "2468"}});
  EXPECT_EQ(status, 429);
  EXPECT_GT(answer["locked_seconds"].get<int>(), 0);
  EXPECT_GT(get("/security/pin/status")["locked_seconds"].get<int>(), 0);
  EXPECT_EQ(post("/settings", json{{"kill_switch_active", true}, {"pin", "2468"}}).first, 429);
}

TEST_F(SettingsHttp, ScopedKillSwitchesMergePerKeyBehindThePin) {
  // Two windows each flip one switch: neither undoes the other's.
  EXPECT_EQ(post("/settings", json{{"provider_killswitches", {{"openai", true}}}}).first, 200);
  EXPECT_EQ(post("/settings", json{{"provider_killswitches", {{"anthropic", true}}}}).first, 200);
  EXPECT_EQ(get("/settings")["provider_killswitches"], (json{{"openai", true}, {"anthropic", true}}));
  EXPECT_EQ(post("/settings", json{{"provider_killswitches", {{"openai", false}}}}).first, 200);
  EXPECT_EQ(get("/settings")["provider_killswitches"], (json{{"anthropic", true}}));
  EXPECT_EQ(post("/settings", json{{"model_killswitches", {{"openai:gpt-4o", "yes"}}}}).first, 400);
  ASSERT_EQ(post("/security/pin", json{{"pin", "2468"}}).first, 200);
  struct Case {
    json body;
    int status;
  } cases[] = {
      {json{{"provider_killswitches", {{"google", true}}}}, 403},
      {json{{"model_killswitches", {{"openai:gpt-4o", true}}}, {"pin", "0000"}}, 403},
      {json{{"project_killswitches", {{"apollo", true}}}}, 403},
      {json{{"provider_killswitches", {{"anthropic", true}}}}, 200},  // no change: nothing to guard
      {json{{"model_killswitches", {{"openai:gpt-4o", true}}}, {"pin", "2468"}}, 200},
      {json{{"provider_killswitches", {{"anthropic", false}}}, {"pin", "2468"}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/settings", c.body).first, c.status) << c.body.dump();
  const json after = get("/settings");
  EXPECT_EQ(after["provider_killswitches"], json::object());
  EXPECT_EQ(after["model_killswitches"], (json{{"openai:gpt-4o", true}}));
  EXPECT_EQ(after["project_killswitches"], json::object());
}

// Two windows plan a change from the same state. The second to save names the revision it
// planned from and is refused whole: nothing of it is written. A member-wise map (the scoped
// switches, the recording flags) is checked per member, so a change to another member goes through.
TEST_F(SettingsHttp, ASavePlannedBeforeAnotherWindowsSaveIsRefusedOnEverySurface) {
  struct Case {
    const char* revision;
    json first;
    json stale;
  } cases[] = {
      {"kill_switch_active", {{"kill_switch_active", true}}, {{"kill_switch_active", false}}},
      {"provider_killswitches/openai", {{"provider_killswitches", {{"openai", true}}}},
       {{"provider_killswitches", {{"openai", false}}}}},
      {"model_killswitches/openai:gpt-4o", {{"model_killswitches", {{"openai:gpt-4o", true}}}},
       {{"model_killswitches", {{"openai:gpt-4o", nullptr}}}}},
      {"project_killswitches/apollo", {{"project_killswitches", {{"apollo", true}}}},
       {{"project_killswitches", {{"apollo", false}}}}},
      {"background_recording/api_enabled", {{"background_recording", {{"api_enabled", false}}}},
       {{"background_recording", {{"api_enabled", true}}}}},
      {"background_monitoring", {{"background_monitoring", true}}, {{"background_monitoring", false}}},
  };
  for (const auto& c : cases) {
    const std::int64_t planned = revision_in(get("/settings"), c.revision);
    json first = c.first;
    first["expected_revisions"] = {{c.revision, planned}};
    ASSERT_EQ(post("/settings", first).first, 200) << c.revision;
    const json saved = get("/settings");
    EXPECT_EQ(revision_in(saved, c.revision), planned + 1) << c.revision;
    json stale = c.stale;
    stale["expected_revisions"] = {{c.revision, planned}};
    auto [status, answer] = post("/settings", stale);
    EXPECT_EQ(status, 409) << c.revision;
    EXPECT_EQ(answer.contains("detail") ? answer["detail"].get<std::string>() : "", std::string(c.revision) + " was changed in another window first (revision " +
                                              std::to_string(planned + 1) + "). Nothing was saved; review the current settings.");
    EXPECT_EQ(get("/settings"), saved) << c.revision;
  }
  // Another member of the same map, planned from its own revision, is not held up.
  auto [status, answer] = post("/settings", json{{"provider_killswitches", {{"anthropic", true}}},
                                                 {"expected_revisions", {{"provider_killswitches/anthropic", 0}}}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["provider_killswitches"], (json{{"openai", true}, {"anthropic", true}}));
}

TEST_F(SettingsHttp, CreditsGrantsAndSandbox) {
  auto [s1, plan] = post("/credits/openai", json{{"credit_usd", 120.5}, {"credit_label", "Team"}, {"reset_date", "2027-01-01"}});
  ASSERT_EQ(s1, 200) << plan.dump();
  EXPECT_EQ(plan["plan_type"], "pay-as-you-go");
  EXPECT_EQ(plan["source"], "user_configured");
  EXPECT_EQ(get("/credits/openai")["credit_usd"], 120.5);
  EXPECT_EQ(get("/credits/openai", "showcase")["configured"], false);
  EXPECT_EQ(post("/credits/openai", json{{"credit_usd", -1}}).first, 400);
  auto [s2, g] = post("/credit-grants", json{{"provider", "openai"}, {"kind", "promotional_credit"}, {"amount_usd", 25},
                                             {"label", "Launch"}, {"applies_to", "api"}, {"granted_on", "2026-12-01"},
                                             {"expires_on", "2027-03-01"}});
  ASSERT_EQ(s2, 200) << g.dump();
  EXPECT_EQ(post("/credit-grants", json{{"provider", "openai"}, {"amount_usd", 5}, {"expires_on", "soon"}}).first, 400);
  EXPECT_EQ(get("/credit-grants?provider=openai")["grants"].size(), 1u);
  auto c = b_->client();
  const std::string id = std::to_string(g["grant"]["id"].get<int>());
  EXPECT_EQ(c.Delete("/credit-grants/" + id)->status, 200);
  EXPECT_EQ(c.Delete("/credit-grants/" + id)->status, 404);
  // The sandbox endpoints answer only in sandbox mode.
  EXPECT_EQ(post("/demo/sandbox/reset", json{{"preset", "startup"}}).first, 400);
  EXPECT_EQ(post("/demo/sandbox/reset", json{{"preset", "startup"}}, "sandbox").first, 200);
  EXPECT_EQ(get("/demo/sandbox/state", "sandbox")["state"]["preset"], "startup");
  EXPECT_EQ(post("/demo/sandbox/state", json{{"overrides", {{"spend", 3}}}}, "sandbox").first, 200);
  EXPECT_EQ(get("/demo/sandbox/state", "sandbox")["state"]["overrides"]["spend"], 3);
}

}  // namespace
}  // namespace tarn::backend::testing
