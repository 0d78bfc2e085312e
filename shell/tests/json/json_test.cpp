/*
 * Pins down the JSON library's exact behaviour: number notation, output layout, key order, error
 * texts with positions, and UTF-8 validation. Fixed cases cover the boundaries, and a seeded
 * generator then checks that random values survive being written and parsed again.
 */
#include <gtest/gtest.h>

#include <random>

#include "json/json.hpp"

namespace tarn::json {
namespace {

TEST(JsonWriter, FloatsUseShortestDigitsAndTheDocumentedNotation) {
  // The cases sit on both sides of each switch to an exponent: 0.00001 is written out but 1e-6 is
  // not, and 9999999999999998.0 is written out but 1e16 is not. Whole values keep ".0", so they
  // read back as floats.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},       {12.5, "12.5"},     {0.001, "0.001"},   {1e16, "1e16"},
      {1e-6, "1e-6"},     {1.5e-7, "1.5e-7"}, {0.00001, "0.00001"}, {320.0, "320.0"},
      {-2.25, "-2.25"},   {0.1, "0.1"},       {9999999999999998.0, "9999999999999998.0"},
      {1.7976931348623157e308, "1.7976931348623157e308"}, {0.0, "0.0"}, {-1e-300, "-1e-300"},
      {123456789.125, "123456789.125"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(format_double(d), text) << d;
}

TEST(JsonWriter, PrettyFormMatchesTheStoredDocumentLayout) {
  Value v = parse(R"({"b":[1,-2,{"x":[]}],"a":{},"c":"q\"\\\b\t\n\f\r\u0001\u007f\u00e9"})").value();
  EXPECT_EQ(write_pretty(v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    -2,\n    {\n      \"x\": []\n    }\n  ],\n"
            "  \"c\": \"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9\"\n}");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  EXPECT_EQ(write_compact(v), "{\"a\":{},\"b\":[1,-2,{\"x\":[]}],\"c\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9\"}");
}

TEST(JsonWriter, KeysAreWrittenInAscendingByteOrder) {
  Value v = parse(R"({"b":1,"B":2,"\u00e9":3,"a":4})").value();
  // The accented key sorts last because its first UTF-8 byte, 0xC3, is above every ASCII byte.
  EXPECT_EQ(write_compact(v), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // 18446744073709551615 is the largest unsigned 64-bit value, so one more becomes a float, as
  // does one below the signed minimum. An exponent also makes a float, even for the whole number
  // 1e2.
  Value v = parse(R"([5, -5, 5.0, 18446744073709551615, 18446744073709551616, -9223372036854775809, 1e2, -0])").value();
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_unsigned());
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_TRUE(v[7].is_number_integer());
  EXPECT_FALSE(equal(v[0], v[2]));
  // Signedness does not matter to equality, but integer against float does.
  EXPECT_TRUE(equal(v[0], Value(std::int64_t{5})));
  EXPECT_FALSE(equal(parse("[1]").value(), parse("[1.0]").value()));
}

TEST(JsonReader, ErrorsNameTheProblemAndPosition) {
  // Lines count from 1. An unexpected character is reported at its own column, so the x in the
  // third case is at 9; at end of input the column is the number of characters read on that line,
  // hence 0 for empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,\n2,\n@]", "expected value at line 3 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
  EXPECT_TRUE(parse(" {\"a\": 1}\n").ok());
}

TEST(JsonReader, ReportsDuplicateKeysAndObjectEnds) {
  auto doc = parse_document("{\"a\":{\"k\":1,\"k\":2},\n\"b\":3}").value();
  // The last duplicate wins in the value, while the source record still lists the repeated key
  // under its object's path.
  EXPECT_EQ(doc.value["a"]["k"], 2);
  ASSERT_EQ(doc.source.duplicates.at("/a").size(), 1u);
  EXPECT_EQ(doc.source.duplicates.at("/a")[0].key, "k");
  // The empty path is the root object, whose closing brace is on the second line; the brace
  // closing "/a" is the 18th character of the first.
  EXPECT_EQ(doc.source.object_end.at("").line, 2u);
  EXPECT_EQ(doc.source.object_end.at("/a").column, 18u);
}

TEST(JsonReader, DeepNestingIsRejectedNotCrashed) {
  // Deep enough to exhaust the stack of a parser that recursed without a limit.
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep).ok());
}

TEST(JsonUtf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));      // truncated
}

Value random_value(std::mt19937_64& rng, int depth) {
  // Arrays and objects are only drawn down to depth 3, so values at depth 4 are always scalars and
  // the recursion ends.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 5 : 7);
  switch (kind(rng)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng()) ;
    case 3: return static_cast<std::uint64_t>(rng());
    case 4: {
      double d;
      // Random bits reach extreme exponents and subnormals; NaN and infinity are replaced because
      // JSON has no form for them.
      std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) d = 0.5;
      return d;
    }
    case 5: {
      std::string s;
      // Any ASCII byte may appear, including quotes, backslashes and control characters, so
      // escaping is exercised.
      for (int i = rng() % 8; i > 0; --i) s += static_cast<char>(rng() % 0x80);
      s += "\xc3\xa9";
      return s;
    }
    case 6: {
      Value a = Value::array();
      for (int i = rng() % 5; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::object();
      // Keys can repeat, in which case the later value replaces the earlier one.
      for (int i = rng() % 5; i > 0; --i) o["k" + std::to_string(rng() % 100)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(JsonRoundTrip, RandomDocumentsReadBackEqual) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(20261221);
  for (int i = 0; i < 2000; ++i) {
    Value v = random_value(rng, 0);
    for (const auto& text : {write_pretty(v), write_compact(v)}) {
      auto back = parse(text);
      ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
      ASSERT_TRUE(equal(v, back.value())) << text;
    }
  }
}

}  // namespace
}  // namespace tarn::json
