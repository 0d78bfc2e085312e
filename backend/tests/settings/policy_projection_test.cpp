/*
 * Feeds sample request bodies to check_policy_projection, which returns a list of problems that is
 * empty when the body is approved, and measures nested JSON with nesting_exceeds.
 */
#include <gtest/gtest.h>

#include "settings/policy_projection.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

TEST(PolicyProjection, ApprovesSaneNumbersOnly) {
  struct Case {
    json body;
    bool approved;
  } cases[] = {
      {json{{"before", nullptr}, {"next", nullptr}}, true},
      {json{{"before", nullptr}, {"next", {{"limits", {{"openai", {{"limit", 50}, {"warning", 40}}}}}}}}, true},
      {json{{"before", nullptr}, {"next", {{"projects", {{"p", {{"providers", {{"x", {{"rpmCap", -1}}}}}}}}}}}}, false},
      {json{{"before", nullptr}, {"next", {{"limits", {{"openai", {{"limit", 50}, {"warning", 60}}}}}}}}, false},
      {json{{"before", nullptr}, {"next", {{"limitProfiles", json::array({1, -2})}}}}, false},
      {json{{"next", json::object()}}, false},
      {json{{"before", nullptr}, {"next", 5}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_policy_projection(c.body).empty(), c.approved) << c.body.dump();
  // A negative cap is refused, and the message names the entry by its path of keys from the root
  // of the body.
  EXPECT_EQ(check_policy_projection(cases[2].body).front(), "/next/projects/p/providers/x/rpmCap must be a finite non-negative number");
}

TEST(PolicyProjection, NestingDepthIsMeasuredWithoutRecursion) {
  json deep = 1;
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  EXPECT_TRUE(nesting_exceeds(deep, 64));
  // Two objects and one array make three levels; the number 1 adds none, so a bound of 3 holds and
  // 2 is exceeded.
  EXPECT_FALSE(nesting_exceeds(json{{"a", {{"b", json::array({1})}}}}, 3));
  EXPECT_TRUE(nesting_exceeds(json{{"a", {{"b", json::array({1})}}}}, 2));
}

}  // namespace
}  // namespace tarn::backend
