#include "json/record.hpp"

#include <tuple>

namespace tarn::json {
namespace {

// Order in which a streaming reader would meet the faults: by position, missing fields last.
bool comes_before(const DecodeError& a, const DecodeError& b) {
  if (a.missing != b.missing) return !a.missing;
  if (a.at && b.at) return std::tie(a.at->line, a.at->column) < std::tie(b.at->line, b.at->column);
  return false;  // unknown order: keep the one found first (declaration order)
}

}  // namespace

std::string describe_unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
    case Value::value_t::string: return "string " + write_compact(v);
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

DecodeContext DecodeContext::child(std::string_view key) const {
  return DecodeContext{source, pointer + "/" + pointer_token(key)};
}

DecodeContext DecodeContext::element(std::size_t index) const {
  return DecodeContext{source, pointer + "/" + std::to_string(index)};
}

std::optional<Position> DecodeContext::value_position() const {
  if (!source) return std::nullopt;
  auto it = source->value_at.find(pointer);
  if (it == source->value_at.end()) return std::nullopt;
  return it->second;
}

std::string DecodeError::text() const { return at ? message + position_suffix(*at) : message; }

DecodeError invalid_type(const Value& v, std::string_view expected, const DecodeContext& ctx) {
  return DecodeError{"invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected),
                     ctx.value_position(), false};
}

const Value* RecordDecoder::lookup(std::string_view key) {
  if (ctx_.source) {
    auto dups = ctx_.source->duplicates.find(ctx_.pointer);
    if (dups != ctx_.source->duplicates.end()) {
      for (const auto& d : dups->second) {
        if (d.key == key) {
          consider(DecodeError{"duplicate field `" + std::string(key) + "`", d.at, false});
          break;
        }
      }
    }
  }
  const auto& obj = object_.get_ref<const Object&>();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

void RecordDecoder::note(DecodeResult e) {
  if (e) consider(std::move(*e));
}

void RecordDecoder::note_missing(std::string_view key) {
  std::optional<Position> at;
  if (ctx_.source) {
    auto it = ctx_.source->object_end.find(ctx_.pointer);
    if (it != ctx_.source->object_end.end()) at = it->second;
  }
  consider(DecodeError{"missing field `" + std::string(key) + "`", at, true});
}

void RecordDecoder::consider(DecodeError e) {
  if (!first_ || comes_before(e, *first_)) first_ = std::move(e);
}

DecodeResult Codec<bool>::decode(const Value& v, bool& out, const DecodeContext& ctx) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean", ctx);
  out = v.get<bool>();
  return std::nullopt;
}

DecodeResult Codec<std::string>::decode(const Value& v, std::string& out, const DecodeContext& ctx) {
  if (!v.is_string()) return invalid_type(v, "a string", ctx);
  out = v.get<std::string>();
  return std::nullopt;
}

DecodeResult Codec<double>::decode(const Value& v, double& out, const DecodeContext& ctx) {
  if (!v.is_number()) return invalid_type(v, "f64", ctx);
  out = v.get<double>();
  return std::nullopt;
}

DecodeResult Codec<float>::decode(const Value& v, float& out, const DecodeContext& ctx) {
  if (!v.is_number()) return invalid_type(v, "f32", ctx);
  out = static_cast<float>(v.get<double>());
  return std::nullopt;
}

namespace detail {

DecodeResult decode_integer(const Value& v, std::int64_t min, std::uint64_t max, std::string_view name,
                            const DecodeContext& ctx, std::int64_t& as_signed, std::uint64_t& as_unsigned) {
  if (!v.is_number_integer()) return invalid_type(v, name, ctx);
  auto out_of_range = [&] {
    return DecodeError{"invalid value: " + describe_unexpected(v) + ", expected " + std::string(name),
                       ctx.value_position(), false};
  };
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return out_of_range();
    as_unsigned = u;
    as_signed = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  auto s = v.get<std::int64_t>();
  if (s < min || (s >= 0 && static_cast<std::uint64_t>(s) > max)) return out_of_range();
  as_signed = s;
  as_unsigned = static_cast<std::uint64_t>(s);
  return std::nullopt;
}

}  // namespace detail
}  // namespace tarn::json
