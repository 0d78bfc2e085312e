#include <gtest/gtest.h>

#include "settings/limits_policy.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

ModelProviderTable catalogue() {
  ModelProviderTable t;
  t.add("gpt-4o", "openai");
  t.add("claude-sonnet-4", "anthropic");
  return t;
}

json bucket(double limit, bool enabled = true) { return json{{"enabled", enabled}, {"limit", limit}}; }

std::vector<std::string> codes(const json& doc) {
  std::vector<std::string> out;
  for (const auto& v : validate_policy(doc, catalogue())) out.push_back(v.code);
  return out;
}

TEST(ModelNames, NormalisationFoldsAliasesOfOneModel) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" Models/GPT-4o ", "gpt-4o"},
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"claude-3-5-sonnet-20241022", "claude-3-5-sonnet"},
      {"claude-3.5-sonnet", "claude-3-5-sonnet"},
      {"gemini-2.5-pro-preview-05-06", "gemini-2-5-pro"},
      {"gemini-1.5-flash-latest", "gemini-1-5-flash"},
      {"gemini-2.0-flash-exp", "gemini-2-0-flash"},
      {"gemini-exp-1206", "gemini"},  // "-exp" with its number
      {"mistral_large  latest", "mistral-large-latest"},
      {"--odd--name--", "odd-name"},
      {"gpt-4-0613", "gpt-4"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_model(c.in), c.out) << c.in;
}

TEST(LimitsPolicy, NumberRulesRefuseBadAmounts) {
  struct Case {
    json limit;
    const char* message;
  } cases[] = {
      {-1, "Enter a finite nonnegative number."},
      {"10", "Enter a finite nonnegative number."},
      {0.105, "Use whole cents within safe currency precision."},
      {35184372088832.0, "Use whole cents within safe currency precision."},
  };
  for (const auto& c : cases) {
    const json doc{{"global", {{"budget", {{"monthly", {{"enabled", true}, {"limit", c.limit}}}}}}}};
    const auto v = validate_policy(doc, catalogue());
    ASSERT_EQ(v.size(), 1u) << c.limit.dump();
    EXPECT_EQ(v[0].code, "invalid_number");
    EXPECT_EQ(v[0].message, c.message);
    EXPECT_EQ(v[0].path, "/global/budget/monthly");
  }
  EXPECT_TRUE(codes(json{{"global", {{"budget", {{"monthly", bucket(35184372088831.99)}}}}}}).empty());
  EXPECT_TRUE(codes(json{{"global", {{"budget", {{"daily", bucket(0.29)}}}}}}).empty());
  // Per-minute buckets need safe integers; a disabled bucket may hold anything.
  EXPECT_EQ(codes(json{{"global", {{"rpm", bucket(1.5)}}}}), std::vector<std::string>{"invalid_number"});
  EXPECT_TRUE(codes(json{{"global", {{"rpm", {{"enabled", false}, {"limit", "x"}}}}}}).empty());
  EXPECT_EQ(codes(json{{"global", {{"tpm", {{"enabled", "yes"}, {"limit", 5}}}}}}), std::vector<std::string>{"invalid_number"});
  const json warn{{"global", {{"budget", {{"monthly", {{"enabled", true}, {"limit", 10}, {"warning", 12}}}}}}}};
  ASSERT_EQ(validate_policy(warn, catalogue()).size(), 1u);
  EXPECT_EQ(validate_policy(warn, catalogue())[0].message, "Warning must not exceed its configured ceiling.");
}

TEST(LimitsPolicy, HierarchyNamesTheCountAndTheLowestLimit) {
  const json doc{{"global", {{"budget", {{"monthly", bucket(200)}}}}},
                 {"providers", {{"openai", {{"budget", {{"monthly", bucket(150)}}}}}}},
                 {"projects",
                  {{"apollo", {{"budget", {{"monthly", bucket(300)}}}, {"providers", {{"openai", {{"budget", {{"monthly", bucket(400)}}}}}}}}}}}};
  const auto v = validate_policy(doc, catalogue());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].code, "hierarchy");
  EXPECT_EQ(v[0].message, "Project apollo monthly exceeds 1 active applicable limit");
  EXPECT_EQ(v[0].max_allowed, 200);
  // Global 200, provider openai 150 and project apollo 300 all sit above it.
  EXPECT_EQ(v[1].message, "Project apollo Provider openai monthly exceeds 3 active applicable limits");
  EXPECT_EQ(v[1].max_allowed, 150);
}

TEST(LimitsPolicy, ShorterWindowsAndOtherUnitsDoNotConstrain) {
  // A daily 10 does not cap a monthly 300; rpm does not cap dollars; a disabled bucket caps nothing.
  const json doc{{"global", {{"budget", {{"daily", bucket(10)}, {"hourly", bucket(5, false)}}}, {"rpm", bucket(1)}}},
                 {"providers", {{"openai", {{"budget", {{"monthly", bucket(300)}, {"hourly", bucket(50)}}}}}}}};
  const auto v = validate_policy(doc, catalogue());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].message, "Provider openai hourly exceeds 1 active applicable limit");  // capped by global daily 10
}

TEST(LimitsPolicy, ApplicabilityFollowsScopes) {
  const json doc = json::object();
  ModelProviderTable t = catalogue();
  auto entry_at = [&](const json& d, const std::string& pointer) {
    for (const auto& e : flatten_policy(d, t).entries) {
      if (e.pointer == pointer) return e;
    }
    ADD_FAILURE() << pointer;
    return PolicyEntry{};
  };
  const json d{{"providers", {{"openai", {{"budget", {{"monthly", bucket(1)}}}, {"models", {{"gpt-4o", {{"budget", {{"monthly", bucket(1)}}}}}}}}},
                              {"anthropic", {{"budget", {{"monthly", bucket(1)}}}}}}},
               {"models", {{"gpt-4o-2024-08-06", {{"budget", {{"monthly", bucket(1)}}}}}, {"claude-sonnet-4", {{"budget", {{"monthly", bucket(1)}}}}}}},
               {"projects", {{"p", {{"budget", {{"monthly", bucket(1)}}}, {"models", {{"gpt-4o", {{"budget", {{"monthly", bucket(1)}}}}}}}}},
                             {"q", {{"providers", {{"openai", {{"models", {{"gpt-4o", {{"budget", {{"monthly", bucket(1)}}}}}}}}}}}}}}}};
  const auto openai = entry_at(d, "/providers/openai/budget/monthly");
  const auto anthropic = entry_at(d, "/providers/anthropic/budget/monthly");
  const auto openai_model = entry_at(d, "/providers/openai/models/gpt-4o/budget/monthly");
  const auto top_model = entry_at(d, "/models/gpt-4o-2024-08-06/budget/monthly");
  const auto top_claude = entry_at(d, "/models/claude-sonnet-4/budget/monthly");
  const auto project = entry_at(d, "/projects/p/budget/monthly");
  const auto project_model = entry_at(d, "/projects/p/models/gpt-4o/budget/monthly");
  const auto deep = entry_at(d, "/projects/q/providers/openai/models/gpt-4o/budget/monthly");
  struct Case {
    const PolicyEntry& a;
    const PolicyEntry& b;
    bool expected;
    const char* why;
  } cases[] = {
      {openai, openai_model, true, "a provider caps its models"},
      {openai, top_model, true, "a provider caps a top-level model the catalogue gives it"},
      {anthropic, top_model, false, "another provider does not"},
      {openai, project, false, "a provider does not cap a whole project"},
      {top_model, openai_model, true, "a top-level model caps the same model under its provider"},
      {top_model, top_claude, false, "top-level models do not cap each other"},
      {project, project_model, true, "a project caps its models"},
      {project, deep, false, "another project's entry is not capped"},
      {openai_model, deep, true, "a provider model caps the project entries of that model"},
      {openai_model, top_model, false, "but not the top-level model entry"},
      {project_model, deep, false, "project p does not cap project q"},
  };
  for (const auto& c : cases) EXPECT_EQ(constrains(c.a, c.b), c.expected) << c.why;
  (void)doc;
}

TEST(LimitsPolicy, ModelCodes) {
  // Two aliases of one model under the same parent: each is ambiguous.
  const json ambiguous{{"providers", {{"openai", {{"models", {{"gpt-4o", {{"budget", {{"monthly", bucket(5)}}}}},
                                                              {"gpt-4o-2024-08-06", {{"budget", {{"monthly", bucket(5)}}}}}}}}}}}};
  EXPECT_EQ(codes(ambiguous), (std::vector<std::string>{"ambiguous_model", "ambiguous_model"}));
  // A top-level model nobody offers cannot be placed; disabled, it is fine.
  EXPECT_EQ(codes(json{{"models", {{"mystery-1", {{"budget", {{"monthly", bucket(5)}}}}}}}}),
            std::vector<std::string>{"provider_unknown"});
  EXPECT_TRUE(codes(json{{"models", {{"mystery-1", {{"budget", {{"monthly", bucket(5, false)}}}}}}}}).empty());
  // An enabled ancestor without a valid ceiling makes the descendant's limit unknowable.
  const json ancestor{{"global", {{"budget", {{"monthly", {{"enabled", true}}}}}}},
                      {"providers", {{"openai", {{"budget", {{"monthly", bucket(5)}}}}}}}};
  EXPECT_EQ(codes(ancestor), (std::vector<std::string>{"invalid_number", "ancestor_unknown"}));
}

TEST(LimitsPolicy, ShapeErrorsNameTheNode) {
  struct Case {
    json doc;
    const char* message;
    const char* path;
  } cases[] = {
      {json::array(), "Limits must be objects.", ""},
      {json{{"global", {{"budget", 5}}}}, "Budget must be an object.", "/global/budget"},
      {json{{"global", {{"budget", {{"weekly", bucket(1)}}}}}}, "weekly is not a supported dollar window.", "/global/budget/weekly"},
      {json{{"global", {{"budget", {{"daily", 3}}}}}}, "A budget bucket must be an object.", "/global/budget/daily"},
      {json{{"global", {{"rpm", 3}}}}, "rpm must be a per-minute bucket object.", "/global/rpm"},
      {json{{"global", {{"tpm", {{"minute", bucket(1)}, {"limit", 2}}}}}}, "tpm cannot mix a per-minute wrapper with direct fields.", "/global/tpm"},
      {json{{"providers", {{"openai", {{"global", json::object()}}}}}}, "global is only the top-level scope.", "/providers/openai/global"},
      {json{{"providers", {{"openai", {{"projects", json::object()}}}}}}, "projects is not an enforced child scope here.", "/providers/openai/projects"},
      {json{{"providers", 4}}, "providers must be an object.", "/providers"},
      {json{{"providers", {{" openai", json::object()}}}}, "Scope identifiers must be nonempty and trimmed.", "/providers/ openai"},
      {json{{"models", {{"gpt-4o", {{"models", json::object()}}}}}}, "models is not an enforced child scope here.", "/models/gpt-4o/models"},
  };
  for (const auto& c : cases) {
    const auto v = validate_policy(c.doc, catalogue());
    ASSERT_EQ(v.size(), 1u) << c.doc.dump();
    EXPECT_EQ(v[0].code, "invalid_shape");
    EXPECT_EQ(v[0].message, c.message);
    EXPECT_EQ(v[0].path, c.path);
  }
  // A wrapped per-minute bucket counts like a direct one.
  const json wrapped{{"global", {{"rpm", {{"minute", bucket(10)}}}}}, {"providers", {{"openai", {{"rpm", bucket(20)}}}}}};
  EXPECT_EQ(codes(wrapped), std::vector<std::string>{"hierarchy"});
}

}  // namespace
}  // namespace tarn::backend

namespace tarn::backend {
namespace {

TEST(LimitsPolicyScale, TenThousandScopesValidateWithTheirViolations) {
  nlohmann::json providers = nlohmann::json::object();
  providers["openai"]["budget"]["daily"] = {{"enabled", true}, {"limit", 50}};
  nlohmann::json& models = providers["openai"]["models"];
  for (int i = 0; i < 10'000; ++i)
    models["model-x" + std::to_string(i)]["budget"]["daily"] = {{"enabled", true}, {"limit", i == 9'999 ? 60 : 10}};
  nlohmann::json projects = nlohmann::json::object();
  projects["alpha"]["models"]["model-x7"]["budget"]["daily"] = {{"enabled", true}, {"limit", 20}};
  const auto violations = validate_policy({{"providers", providers}, {"projects", projects}}, ModelProviderTable{});
  std::vector<std::string> paths;
  for (const auto& v : violations) paths.push_back(v.code + " " + v.path);
  std::sort(paths.begin(), paths.end());
  // The one model above its provider; the project model's provider is unknown, so no
  // provider entry constrains it.
  EXPECT_EQ(paths, (std::vector<std::string>{"hierarchy /providers/openai/models/model-x9999/budget/daily",
                                             "provider_unknown /projects/alpha/models/model-x7/budget/daily"}));
}

}  // namespace
}  // namespace tarn::backend
