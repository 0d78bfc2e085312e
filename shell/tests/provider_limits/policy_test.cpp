#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "json/json.hpp"
#include "provider_limits/policy.hpp"
#include "provider_limits/siphash.hpp"
#include "json_literal.hpp"

namespace tarn::provider_limits {
namespace {

using testing::J;

std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Published reference output of SipHash under the key 00 01 .. 0f for the messages 00 01 .. n-1.
TEST(SipHash, MatchesReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  struct Case {
    std::size_t length;
    std::uint64_t sip13;
    std::uint64_t sip24;
  };
  const Case cases[] = {
      {0, 0xabac0158050fc4dcULL, 0x726fdb47dd0e0e31ULL},  {1, 0xc9f49bf37d57ca93ULL, 0x74f839c593dc67fdULL},
      {7, 0xd3927d989bb11140ULL, 0xab0200f58b01d137ULL},  {8, 0x369095118d299a8eULL, 0x93f5f5799a932462ULL},
      {15, 0xd320d86d2a519956ULL, 0xa129ca6149be45e5ULL}, {16, 0xcc4fdd1a7d908b66ULL, 0x3f2acc7f57c29bdbULL},
      {31, 0x2370dd1f8c21d1bcULL, 0x32d892fad841c342ULL}, {32, 0x81157b6c16a7b60dULL, 0x7127512f72f27cceULL},
      {63, 0x9d199062b7bbb3a8ULL, 0x958a324ceb064572ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(key, counting_bytes(c.length)), c.sip13) << "length " << c.length;
    EXPECT_EQ(siphash(2, 4, key, counting_bytes(c.length)), c.sip24) << "length " << c.length;
  }
  // The all-zero key, with text messages.
  EXPECT_EQ(siphash13({0, 0}, ""), 0xd1fba762150c532cULL);
  EXPECT_EQ(siphash13({0, 0}, "a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(siphash13({0, 0}, "abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash13({0, 0}, "message digest"), 0xb2f79a9462cf6700ULL);
}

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
