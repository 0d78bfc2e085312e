#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json.hpp"
#include "provider_limits/planner.hpp"
#include "provider_limits/policy.hpp"
#include "json_literal.hpp"

namespace tarn::provider_limits {
namespace {

using testing::J;

enum class Base { None, Current, Incoming, Other };

std::optional<std::string> base_for(Base base, const json::Value& current, const json::Value& incoming) {
  switch (base) {
    case Base::None: return std::nullopt;
    case Base::Current: return policy_revision(current);
    case Base::Incoming: return policy_revision(incoming);
    case Base::Other: return std::string("0123456789abcdef");
  }
  return std::nullopt;
}

// Expected outcome: "refuse", "validate", or the compact text of the document to write
// ("=incoming" for the page's document itself).
struct PlanCase {
  const char* name;
  const char* current;
  const char* incoming;
  Base base;
  const char* expected;
};

TEST(PlanSave, Cases) {
  const PlanCase cases[] = {
      {"only non-policy keys differ", R"({"theme": "a", "projects": {"a": {"name": "A", "rpm": 1}}})",
       R"({"theme": "b", "projects": {"a": {"name": "B", "rpm": 2}}})", Base::None, "=incoming"},
      {"same policy, unrelated base", R"({"limits": {"daily": 5}})", R"({"limits": {"daily": 5}, "x": 1})",
       Base::Other, "=incoming"},
      {"first save without policy", "null", R"({"theme": "x"})", Base::None, "=incoming"},
      {"policy change from the stored revision", R"({"limits": {"daily": 5}})", R"({"limits": {"daily": 7}})",
       Base::Current, "validate"},
      {"policy change without base", R"({"limits": {"daily": 5}})", R"({"limits": {"daily": 7}})", Base::None,
       "refuse"},
      {"base matching neither", R"({"limits": {"daily": 5}})", R"({"limits": {"daily": 7}})", Base::Other,
       "refuse"},
      {"stale page merges the stored policy",
       R"({"limits": {"daily": 9}, "projects": {"a": {"limit": 1, "name": "A"}}})",
       R"({"limits": {"daily": 5}, "projects": {"a": {"limit": 2, "name": "A2"}, "b": {"limit": 3}}})",
       Base::Incoming, R"({"limits":{"daily":9},"projects":{"a":{"limit":1,"name":"A2"}}})"},
      {"stale page keeps the stored object rpm", R"({"projects": {"a": {"rpm": {"cap": 10}, "limit": 1}}})",
       R"({"projects": {"a": {"rpm": 5, "limit": 2}}})", Base::Incoming,
       R"({"projects":{"a":{"limit":1,"rpm":{"cap":10}}}})"},
      {"stale page loses policy keys the store lacks", R"({"limits": 1, "other": true})",
       R"({"limitProfiles": [1], "unlimitedFlags": {}, "limits": 2, "projects": {"a": {}}, "note": "n"})",
       Base::Incoming, R"({"limits":1,"note":"n"})"},
      {"stale page gets stored projects it lacks", R"({"projects": {"a": {"limit": 1}}})",
       R"({"projects": "none", "limits": 3})", Base::Incoming, R"({"projects":{"a":{"limit":1}}})"},
      {"stale array document", R"({"limits": {"daily": 5}})", "[1, 2]", Base::Incoming, "refuse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value current = J(c.current);
    const json::Value incoming = J(c.incoming);
    SavePlan plan = plan_save(current, incoming, base_for(c.base, current, incoming));
    const std::string expected = c.expected;
    if (expected == "refuse") {
      ASSERT_TRUE(std::holds_alternative<RefusePlan>(plan));
      EXPECT_EQ(std::get<RefusePlan>(plan).message, kConflictMessage);
    } else if (expected == "validate") {
      EXPECT_TRUE(std::holds_alternative<ValidatePlan>(plan));
    } else {
      ASSERT_TRUE(std::holds_alternative<WritePlan>(plan));
      const json::Value& written = std::get<WritePlan>(plan).document;
      EXPECT_EQ(json::write_compact(written), expected == "=incoming" ? json::write_compact(incoming) : expected);
      EXPECT_TRUE(json::equal(policy_fields(written), policy_fields(current)));
    }
  }
}

TEST(RestoreRecord, Cases) {
  struct RestoreCase {
    const char* name;
    const char* target;
    const char* source;
    const char* expected;
  };
  const RestoreCase cases[] = {
      {"copied keys follow the source", R"({"limit": 1, "budget": 2, "name": "t"})", R"({"limit": 5, "warning": 1})",
       R"({"limit":5,"name":"t","warning":1})"},
      {"object rpm from the source", R"({"rpm": 3})", R"({"rpm": {"cap": 1}})", R"({"rpm":{"cap":1}})"},
      {"object rpm in target follows a scalar source", R"({"rpm": {"cap": 1}, "tpm": {"cap": 2}})",
       R"({"rpm": 7})", R"({"rpm":7})"},
      {"scalar rpm in target stays", R"({"rpm": 3, "tpm": "x"})", R"({"rpm": 9})", R"({"rpm":3,"tpm":"x"})"},
      {"providers rebuilt from the source",
       R"({"providers": {"p": {"limit": 1, "label": "P"}, "q": {"limit": 2}, "r": 5}})",
       R"({"providers": {"p": {"limit": 9}, "r": {"limit": 3}, "s": {"budget": 4}}})",
       R"({"providers":{"p":{"label":"P","limit":9},"r":{"limit":3},"s":{"budget":4}}})"},
      {"providers dropped when the source has none", R"({"providers": {"p": {}}, "name": "n"})", R"({"name": "m"})",
       R"({"name":"n"})"},
      {"non-object source clears the policy", R"({"limit": 1, "rpm": {"a": 1}, "providers": {}, "name": "n"})",
       "42", R"({"name":"n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value target = J(c.target);
    restore_record(target, J(c.source));
    EXPECT_EQ(json::write_compact(target), c.expected);
  }
}

}  // namespace
}  // namespace tarn::provider_limits
