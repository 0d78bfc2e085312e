#include <gtest/gtest.h>

#include "security/pin_hash.hpp"
#include "security/pin_lockout.hpp"

namespace tarn::backend {
namespace {

TEST(PinHash, SaltedAndVerifiable) {
  const auto a = make_pin_record("1234", 1000);
  const auto b = make_pin_record("1234", 1000);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt_hex, b->salt_hex);
  EXPECT_NE(a->hash_hex, b->hash_hex);  // same PIN, different salt
  EXPECT_EQ(a->hash_hex.find("1234"), std::string::npos);
  EXPECT_TRUE(pin_matches(*a, "1234"));
  EXPECT_FALSE(pin_matches(*a, "1235"));
  PinRecord broken = *a;
  broken.iterations = 0;
  EXPECT_FALSE(pin_matches(broken, "1234"));
}

TEST(PinHash, WellFormedIsFourDigits) {
  for (const char* ok : {"0000", "9876"}) EXPECT_TRUE(pin_well_formed(ok)) << ok;
  for (const char* bad : {"", "123", "12345", "12a4", " 123", "１２３４"}) EXPECT_FALSE(pin_well_formed(bad)) << bad;
}

TEST(PinLockout, LocksAfterFreeAttemptsAndDoubles) {
  PinLockout s;
  std::int64_t now = 1'000'000;
  for (int i = 0; i < kFreeAttempts - 1; ++i) s = after_failure(s, now);
  EXPECT_EQ(locked_seconds(s, now), 0);
  s = after_failure(s, now);
  EXPECT_EQ(locked_seconds(s, now), 30);
  EXPECT_EQ(locked_seconds(s, now + 29'001), 1);
  EXPECT_EQ(locked_seconds(s, now + 30'000), 0);
  s = after_failure(s, now + 30'000);
  EXPECT_EQ(locked_seconds(s, now + 30'000), 60);
  for (int i = 0; i < 20; ++i) s = after_failure(s, now);
  EXPECT_EQ(locked_seconds(s, now), kMaxLockMs / 1000);
  EXPECT_EQ(locked_seconds(after_success(), now), 0);
}

}  // namespace
}  // namespace tarn::backend
