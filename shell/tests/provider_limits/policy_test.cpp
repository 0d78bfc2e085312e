#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "json/json.hpp"
#include "provider_limits/policy.hpp"
#include "json_literal.hpp"

namespace tarn::provider_limits {
namespace {

using testing::J;

TEST(PolicyFields, KeepsOnlyThePolicyKeys) {
  const json::Value document = J(R"({
    "theme": "dark", "limits": {"daily": 5}, "limitProfiles": null, "unlimitedFlags": [1],
    "projects": {
      "a": {"name": "A", "limit": 1, "rpm": 5, "tpm": {"cap": 2}, "warning": null,
            "providers": {"p": {"budget": 3, "label": "x", "rpm": {"cap": 1}, "providers": 7}}},
      "b": "not a record"
    }
  })");
  EXPECT_TRUE(json::equal(policy_fields(document), J(R"({
    "limits": {"daily": 5}, "limitProfiles": null, "unlimitedFlags": [1],
    "projects": {
      "a": {"limit": 1, "tpm": {"cap": 2}, "warning": null,
            "providers": {"p": {"budget": 3, "rpm": {"cap": 1}}}},
      "b": {}
    }
  })"))) << json::write_compact(policy_fields(document));
  EXPECT_TRUE(json::equal(policy_fields(J(R"({"projects": [1]})")), J("{}")));
  for (const char* not_object : {"null", "[1]", "\"x\"", "5"}) {
    EXPECT_TRUE(json::equal(policy_fields(J(not_object)), J("{}"))) << not_object;
    EXPECT_TRUE(json::equal(record_fields(J(not_object)), J("{}"))) << not_object;
  }
}

TEST(PolicyFields, RecordCopiesEveryListedKey) {
  json::Value record = json::Object{};
  for (const char* key : kRecordCopiedKeys) record[key] = key;
  record["rpm"] = J(R"({"a": 1})");
  record["tpm"] = J(R"({"b": 2})");
  EXPECT_TRUE(json::equal(record_fields(record), record));
}

TEST(Canonical, SortsObjectsAndKeepsArrayOrder) {
  const json::Value v = J(R"({"b": [3, {"z": 1, "a": 2}], "a": 1.0})");
  EXPECT_EQ(json::write_compact(canonical(v)), R"({"a":1.0,"b":[3,{"a":2,"z":1}]})");
}

// Pages hand a revision back with their next save, across a restart of the shell too: the
// revision of a policy is the value the shell has always given for it.
TEST(PolicyRevision, KeepsTheValuesAlreadyHandedOut) {
  const struct {
    const char* document;
    const char* revision;
  } cases[] = {
      {"null", "f720a570cc831f47"},
      {R"({"limits": {"daily": 5}})", "4c71950eb95be24d"},
      {R"({"limits": {"daily": 7.5, "monthly": 100}, "unlimitedFlags": [1, "x"],
           "projects": {"a": {"limit": 1, "providers": {"p": {"budget": 3, "rpm": {"cap": 2}}}}}})", "a87aeb98c0d33d0d"},
      {R"({"projects": {"\u00e9t\u00e9": {"name": "summer", "warning": null}}})", "429066212de612a6"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_revision(J(c.document)), c.revision) << c.document;
}

TEST(PolicyRevision, DependsOnlyOnThePolicyValues) {
  const std::string empty = policy_revision(J("null"));
  EXPECT_TRUE(std::regex_match(empty, std::regex("[0-9a-f]{16}"))) << empty;
  EXPECT_EQ(policy_revision(J(R"({"theme": "x"})")), empty);
  EXPECT_EQ(policy_revision(J("{}")), empty);

  const std::string five = policy_revision(J(R"({"limits": {"daily": 5}, "theme": "x"})"));
  EXPECT_EQ(policy_revision(J(R"({"theme": "y", "limits": {"daily": 5}})")), five);
  EXPECT_NE(five, empty);
  EXPECT_NE(policy_revision(J(R"({"limits": {"daily": 5.0}})")), five);
  EXPECT_NE(policy_revision(J(R"({"limits": {"daily": 6}})")), five);

  // Outside the policy: other keys of a project and a non-object "rpm".
  const std::string project = policy_revision(J(R"({"projects": {"a": {"limit": 1, "name": "A", "rpm": 5}}})"));
  EXPECT_EQ(policy_revision(J(R"({"projects": {"a": {"name": "B", "limit": 1, "rpm": 9}}})")), project);
  EXPECT_NE(policy_revision(J(R"({"projects": {"a": {"limit": 5}}})")),
            policy_revision(J(R"({"projects": {"a": {"limit": 5.0}}})")));
  EXPECT_NE(policy_revision(J(R"({"projects": {"a": {"limit": 1, "rpm": {"cap": 1}}}})")), project);
}

}  // namespace
}  // namespace tarn::provider_limits
