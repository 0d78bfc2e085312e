/*
 * Pins the text helpers at their edges: number parsing that takes the whole string or nothing, and
 * trimming, splitting and counting by Unicode character, not by byte.
 */
#include "backend_supervision/text.hpp"

#include <gtest/gtest.h>

namespace tarn::backend_supervision {
namespace {

TEST(Text, StrictNumbers) {
  EXPECT_EQ(parse_u32("0"), 0u);
  // One leading plus sign and the largest 32-bit value pass; one more overflows and gives nullopt,
  // not a wrapped number.
  EXPECT_EQ(parse_u32("+4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32("-1"), std::nullopt);
  EXPECT_EQ(parse_u32(""), std::nullopt);
  EXPECT_EQ(parse_u32("+"), std::nullopt);
  EXPECT_EQ(parse_u32(" 1"), std::nullopt);
  EXPECT_EQ(parse_i32("-2147483648"), -2147483648);
  EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
  EXPECT_EQ(parse_i32("+17"), 17);
  EXPECT_EQ(parse_i32("1x"), std::nullopt);
}

TEST(Text, UnicodeTrimSplitAndPrefix) {
  EXPECT_EQ(trim_unicode("\u00a0\t a b \u3000\n"), "a b");
  EXPECT_EQ(trim_unicode(" \n "), "");
  auto split = split_at_first_space("12\u2003/x y");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->before, "12");
  EXPECT_EQ(split->after, "/x y");
  EXPECT_FALSE(split_at_first_space("nospace"));
  EXPECT_EQ(utf8_length("a\u2026b"), 3u);
  EXPECT_EQ(utf8_prefix("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  // The byte C3 has no continuation, so it alone becomes U+FFFD and the bracket survives. ED A0 80
  // would encode a surrogate, so its three bytes become three replacements.
  EXPECT_EQ(lossy_utf8("a\xc3(b\xed\xa0\x80"), "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarn::backend_supervision
