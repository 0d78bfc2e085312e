#include <gtest/gtest.h>

#include "json/record.hpp"

namespace tarn::json {
namespace {

struct Point {
  double x = 0;
  double y = 0;
  static constexpr std::string_view kRecordName = "Point";
};
void decode_fields(RecordDecoder& d, Point& p) { d.required("x", p.x).required("y", p.y); }

struct Prefs {
  std::string name;
  std::uint32_t count = 0;
  std::optional<Point> position;
  bool enabled = true;
  std::vector<std::string> tags;
  static constexpr std::string_view kRecordName = "Prefs";
};
void decode_fields(RecordDecoder& d, Prefs& p) {
  d.required("name", p.name)
      .required("count", p.count)
      .optional("position", p.position)
      .defaulted("enabled", p.enabled)
      .defaulted("tags", p.tags);
}

Result<Prefs> decode_text(const std::string& text) {
  auto doc = parse_document(text);
  if (!doc) return fail("parse: " + doc.error());
  return decode<Prefs>(doc.value());
}

TEST(RecordDecode, AcceptsValidRecordsAndAppliesDefaults) {
  auto p = decode_text(R"({"name":"a","count":7,"zz":1,"zz":2})").value();
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.count, 7u);
  EXPECT_FALSE(p.position.has_value());
  EXPECT_TRUE(p.enabled);
  EXPECT_TRUE(p.tags.empty());

  p = decode_text(R"({"name":"b","count":0,"position":{"x":3,"y":-2.5},"enabled":false,"tags":["t"]})").value();
  ASSERT_TRUE(p.position.has_value());
  EXPECT_EQ(p.position->x, 3.0);  // an integer literal fills a float field
  EXPECT_EQ(p.position->y, -2.5);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.tags, std::vector<std::string>{"t"});

  EXPECT_FALSE(decode_text(R"({"name":"c","count":1,"position":null})").value().position.has_value());
}

TEST(RecordDecode, ReportsTheFirstFaultWithItsPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {"{\"name\":\"a\",\n\"count\":1,\n\"name\":\"b\"}", "duplicate field `name` at line 3 column 6"},
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":1,"enabled":null})", "invalid type: null, expected a boolean at line 1 column 36"},
      {R"({"name":"a","count":1,"position":{"x":1}})", "missing field `y` at line 1 column 40"},
      {R"({"name":"a","count":1,"position":{"x":"1","y":2}})",
       "invalid type: string \"1\", expected f64 at line 1 column 41"},
      {R"({"name":"a","count":1,"position":[1,2]})", "invalid type: sequence, expected struct Point at line 1 column 34"},
      {R"({"name":"a","count":1,"tags":["a",true]})", "invalid type: boolean `true`, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct Prefs at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Prefs at line 1 column 3"},
      // Faults are reported in reading order; a missing field only after everything else.
      {R"({"count":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 12"},
      {R"({"count":"x","name":5})", "invalid type: string \"x\", expected u32 at line 1 column 12"},
      {R"({"position":{"x":true},"name":5})", "invalid type: boolean `true`, expected f64 at line 1 column 21"},
  };
  for (const auto& [text, message] : cases) {
    auto r = decode_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(RecordDecode, ValuesWithoutSourceReportWithoutPosition) {
  auto r = decode<Prefs>(parse(R"({"name":"a","count":1,"position":{"y":1}})").value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "missing field `x`");
  EXPECT_EQ(decode<double>(Value("300")).error(), "invalid type: string \"300\", expected f64");
  EXPECT_EQ(decode<double>(Value(300)).value(), 300.0);
  EXPECT_EQ(decode<std::optional<std::string>>(Value(nullptr)).value(), std::nullopt);
  auto m = decode<std::map<std::string, Value>>(parse(R"({"b":1,"a":[true]})").value()).value();
  EXPECT_EQ(m.size(), 2u);
  using Map = std::map<std::string, Value>;
  EXPECT_EQ(decode<Map>(Value(1)).error(), "invalid type: integer `1`, expected a map");
  EXPECT_EQ(decode<std::int32_t>(Value(-2147483649LL)).error(),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(decode<long long>(Value(-5)).value(), -5);
  EXPECT_EQ(decode<unsigned char>(Value(256)).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(decode<std::int64_t>(Value(18446744073709551615ULL)).error(),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(decode<std::uint64_t>(Value(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(decode<float>(Value(true)).error(), "invalid type: boolean `true`, expected f32");
}

TEST(OrderedWriter, KeepsInsertionOrderAndConvertsToSortedValue) {
  OrderedValue o;
  o["zeta"] = 1.0;
  o["alpha"] = OrderedValue::object();
  o["alpha"]["b"] = std::uint64_t{2};
  o["alpha"]["a"] = "x";
  o["mid"] = OrderedValue::array();
  EXPECT_EQ(write_pretty(o), "{\n  \"zeta\": 1.0,\n  \"alpha\": {\n    \"b\": 2,\n    \"a\": \"x\"\n  },\n  \"mid\": []\n}");
  EXPECT_EQ(write_compact(to_value(o)), R"({"alpha":{"a":"x","b":2},"mid":[],"zeta":1.0})");
  EXPECT_TRUE(to_value(o)["zeta"].is_number_float());
}

}  // namespace
}  // namespace tarn::json
