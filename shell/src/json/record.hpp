#pragma once
// Typed decoding of JSON values: records (structs with named fields), numbers, strings,
// booleans, optionals, lists and string maps, with the error texts the pages and the logs
// rely on:
//   "missing field `x`", "duplicate field `x`",
//   "invalid type: string \"a\", expected f64", "invalid value: integer `-1`, expected u32"
// each followed by the reader's position suffix (" at line L column C") when the value came
// from a parsed Document.
//
// A record type opts in with a name and an ADL-visible field list:
//
//   struct CockpitPosition {
//     double x = 0, y = 0;
//     static constexpr std::string_view kRecordName = "CockpitPosition";
//   };
//   inline void decode_fields(json::RecordDecoder& d, CockpitPosition& p) {
//     d.required("x", p.x).required("y", p.y);
//   }
//
//   Result<CockpitPosition> r = json::decode<CockpitPosition>(document);
//
// Unknown keys are ignored. Float fields accept integer literals; integer fields reject
// fractions. For several faults the one a streaming reader meets first is reported: the
// earliest position in the text, and missing fields only after everything else.
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "json/json.hpp"

namespace tarn::json {

// How error texts name a value: "string \"a\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const Value& v);

// Where a value sits: the document's source map (may be null) and its JSON pointer.
struct DecodeContext {
  const SourceMap* source = nullptr;
  std::string pointer;

  DecodeContext child(std::string_view key) const;
  DecodeContext element(std::size_t index) const;
  std::optional<Position> value_position() const;
};

struct DecodeError {
  std::string message;              // without position
  std::optional<Position> at;
  bool missing = false;             // a missing field: reported only after every other fault
  std::string text() const;         // message plus position suffix
};

using DecodeResult = std::optional<DecodeError>;  // nullopt: success

DecodeError invalid_type(const Value& v, std::string_view expected, const DecodeContext& ctx);

class RecordDecoder;

template <typename T>
concept RecordType = requires(RecordDecoder& d, T& t) {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  decode_fields(d, t);
};

template <typename T>
struct Codec;

// Decodes `v` into `out`; on failure `out` may be partly written.
template <typename T>
DecodeResult decode_into(const Value& v, T& out, const DecodeContext& ctx) {
  return Codec<T>::decode(v, out, ctx);
}

// Reads the fields of one JSON object (check is_object first; Codec<Record> does). Keeps
// the fault a streaming reader would meet first.
class RecordDecoder {
 public:
  RecordDecoder(const Value& object, DecodeContext ctx) : object_(object), ctx_(std::move(ctx)) {}

  // The key must be present (null is decoded as a value of T, which fails unless T allows it).
  template <typename T>
  RecordDecoder& required(std::string_view key, T& out) {
    if (const Value* v = lookup(key)) {
      note(decode_into(*v, out, ctx_.child(key)));
    } else {
      note_missing(key);
    }
    return *this;
  }
  // Missing or null: nullopt.
  template <typename T>
  RecordDecoder& optional(std::string_view key, std::optional<T>& out) {
    if (const Value* v = lookup(key)) {
      note(decode_into(*v, out, ctx_.child(key)));
    } else {
      out.reset();
    }
    return *this;
  }
  // Missing: `out` keeps the value it had (the record's default).
  template <typename T>
  RecordDecoder& defaulted(std::string_view key, T& out) {
    if (const Value* v = lookup(key)) note(decode_into(*v, out, ctx_.child(key)));
    return *this;
  }

  // The fault to report, if any.
  DecodeResult result() const { return first_; }

 private:
  const Value* lookup(std::string_view key);
  void note(DecodeResult e);
  void note_missing(std::string_view key);
  void consider(DecodeError e);

  const Value& object_;
  DecodeContext ctx_;
  DecodeResult first_;
};

// ---- codecs ----------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static DecodeResult decode(const Value& v, bool& out, const DecodeContext& ctx);
};
template <>
struct Codec<std::string> {
  static DecodeResult decode(const Value& v, std::string& out, const DecodeContext& ctx);
};
template <>
struct Codec<double> {
  static DecodeResult decode(const Value& v, double& out, const DecodeContext& ctx);
};
template <>
struct Codec<float> {
  static DecodeResult decode(const Value& v, float& out, const DecodeContext& ctx);
};
template <>
struct Codec<Value> {
  static DecodeResult decode(const Value& v, Value& out, const DecodeContext&) {
    out = v;
    return std::nullopt;
  }
};

namespace detail {
DecodeResult decode_integer(const Value& v, std::int64_t min, std::uint64_t max, std::string_view name,
                            const DecodeContext& ctx, std::int64_t& as_signed, std::uint64_t& as_unsigned);
// "i8" ... "i64", "u8" ... "u64", as the error texts name integer fields.
template <typename T>
constexpr std::string_view integer_name() {
  constexpr std::string_view kSigned[] = {"i8", "i16", "i32", "i64"};
  constexpr std::string_view kUnsigned[] = {"u8", "u16", "u32", "u64"};
  constexpr std::size_t index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  return std::is_signed_v<T> ? kSigned[index] : kUnsigned[index];
}
}  // namespace detail

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static DecodeResult decode(const Value& v, T& out, const DecodeContext& ctx) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    auto e = detail::decode_integer(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                    static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                                    detail::integer_name<T>(), ctx, s, u);
    if (e) return e;
    if constexpr (std::is_signed_v<T>) out = static_cast<T>(s);
    else out = static_cast<T>(u);
    return std::nullopt;
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static DecodeResult decode(const Value& v, std::optional<T>& out, const DecodeContext& ctx) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T inner{};
    if (auto e = decode_into(v, inner, ctx)) return e;
    out = std::move(inner);
    return std::nullopt;
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static DecodeResult decode(const Value& v, std::vector<T>& out, const DecodeContext& ctx) {
    if (!v.is_array()) return invalid_type(v, "a sequence", ctx);
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      T item{};
      if (auto e = decode_into(v[i], item, ctx.element(i))) return e;
      out.push_back(std::move(item));
    }
    return std::nullopt;
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static DecodeResult decode(const Value& v, std::map<std::string, T>& out, const DecodeContext& ctx) {
    if (!v.is_object()) return invalid_type(v, "a map", ctx);
    out.clear();
    for (const auto& [key, item] : v.get_ref<const Object&>()) {
      T decoded{};
      if (auto e = decode_into(item, decoded, ctx.child(key))) return e;
      out.emplace(key, std::move(decoded));
    }
    return std::nullopt;
  }
};

template <RecordType T>
struct Codec<T> {
  static DecodeResult decode(const Value& v, T& out, const DecodeContext& ctx) {
    if (!v.is_object()) {
      return invalid_type(v, "struct " + std::string(std::string_view(T::kRecordName)), ctx);
    }
    RecordDecoder d(v, ctx);
    decode_fields(d, out);
    return d.result();
  }
};

// ---- entry points ------------------------------------------------------------------------------

// Decodes a parsed document: errors carry positions. `T` starts from its default value, so
// defaulted fields keep the record's defaults.
template <typename T>
Result<T> decode(const Document& doc) {
  T out{};
  if (auto e = decode_into(doc.value, out, DecodeContext{&doc.source, ""})) return fail(e->text());
  return out;
}

// Decodes a value with no source text (command arguments): errors carry no position.
template <typename T>
Result<T> decode(const Value& v) {
  T out{};
  if (auto e = decode_into(v, out, DecodeContext{})) return fail(e->text());
  return out;
}

}  // namespace tarn::json
