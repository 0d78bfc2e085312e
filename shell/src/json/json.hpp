#pragma once
// The one JSON value type of the shell and its exact text forms.
//
// The value is nlohmann::json with objects kept as std::map (ascending byte order of keys).
// Our own reader and writers sit on top of it because the stored documents need number
// kinds, float text, escapes and duplicate-key reporting that differ from the library's.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarn::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

// A 1-based line and column in the source text.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Text of the reader's position suffix: " at line L column C".
std::string position_suffix(Position p);

// What the reader learned besides the value: keys that appeared twice in one object (the
// value keeps the last) and where each object closed, both keyed by JSON pointer, so that
// record decoding can report "duplicate field" and "missing field" with a position.
struct SourceMap {
  struct Duplicate {
    std::string key;
    Position at;
  };
  std::map<std::string, std::vector<Duplicate>> duplicates;
  std::map<std::string, Position> object_end;
  // Where the root and each object member was read: just after a scalar, or just after the
  // opening bracket of a container (where a type error about that value is reported).
  std::map<std::string, Position> value_at;
};

// A key escaped as one JSON pointer token ("~" -> "~0", "/" -> "~1"), as SourceMap keys use.
std::string pointer_token(std::string_view key);

struct Document {
  Value value;
  SourceMap source;
};

// Reads exactly one JSON document; white space may surround it. Integer literals that fit
// 64 bits stay integers (unsigned, or signed when negative); every other number is a double.
Result<Document> parse_document(std::string_view text);
Result<Value> parse(std::string_view text);

// Indented form: two spaces per level, "{}" / "[]" for empty containers, no final newline.
std::string write_pretty(const Value& value);
// Compact form with the same number and string rules.
std::string write_compact(const Value& value);
// Number text of the writers: integers in decimal, floats as shortest round-trip digits.
std::string format_double(double d);

// Objects that keep insertion order: records are written with their fields in declared
// order, which the sorted Value cannot express. The writers treat both alike.
using OrderedValue = nlohmann::ordered_json;
std::string write_pretty(const OrderedValue& value);
std::string write_compact(const OrderedValue& value);
// The same content as a sorted Value (what commands answer with).
Value to_value(const OrderedValue& value);

// Structural equality in which integers and floats never compare equal (1 != 1.0), while
// signed and unsigned integers compare by value.
bool equal(const Value& a, const Value& b);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tarn::json
