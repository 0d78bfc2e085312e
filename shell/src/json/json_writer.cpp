// Exact text forms of the stored documents.
#include <charconv>
#include <cmath>

#include "json/json.hpp"

namespace tarn::json {
namespace {

void write_string(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <typename J>
void write_scalar(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::null: out += "null"; break;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case J::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case J::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case J::value_t::number_float: out += format_double(v.template get<double>()); break;
    case J::value_t::string: write_string(out, v.template get_ref<const std::string&>()); break;
    default: out += "null"; break;
  }
}

template <typename J>
void write(std::string& out, const J& v, int indent, bool pretty) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (v.is_object()) {
    const auto& obj = v.template get_ref<const typename J::object_t&>();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : obj) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      write_string(out, key);
      out += pretty ? ": " : ":";
      write(out, item, indent + 1, pretty);
    }
    newline(indent);
    out += '}';
  } else if (v.is_array()) {
    const auto& arr = v.template get_ref<const typename J::array_t&>();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      write(out, item, indent + 1, pretty);
    }
    newline(indent);
    out += ']';
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  double mag = std::fabs(d);
  if (mag >= 1e-5 && mag < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
  auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    neg = exp[0] == '-';
    exp.erase(0, 1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mantissa + "e" + (neg ? "-" : "") + exp;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write(out, value, 0, true);
  return out;
}

std::string write_compact(const Value& value) {
  std::string out;
  write(out, value, 0, false);
  return out;
}

std::string write_pretty(const OrderedValue& value) {
  std::string out;
  write(out, value, 0, true);
  return out;
}

std::string write_compact(const OrderedValue& value) {
  std::string out;
  write(out, value, 0, false);
  return out;
}

Value to_value(const OrderedValue& value) {
  switch (value.type()) {
    case OrderedValue::value_t::object: {
      Value out = Value::object();
      for (const auto& [key, item] : value.items()) out[key] = to_value(item);
      return out;
    }
    case OrderedValue::value_t::array: {
      Value out = Value::array();
      for (const auto& item : value) out.push_back(to_value(item));
      return out;
    }
    case OrderedValue::value_t::boolean: return value.get<bool>();
    case OrderedValue::value_t::number_integer: return value.get<std::int64_t>();
    case OrderedValue::value_t::number_unsigned: return value.get<std::uint64_t>();
    case OrderedValue::value_t::number_float: return value.get<double>();
    case OrderedValue::value_t::string: return value.get<std::string>();
    default: return nullptr;
  }
}

bool equal(const Value& a, const Value& b) {
  bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int && b_int) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when the signed one is non-negative.
    const Value& s = a.is_number_unsigned() ? b : a;
    const Value& u = a.is_number_unsigned() ? a : b;
    auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.is_number() && b.is_number()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    const auto& ao = a.get_ref<const Object&>();
    const auto& bo = b.get_ref<const Object&>();
    if (ao.size() != bo.size()) return false;
    for (auto ia = ao.begin(), ib = bo.begin(); ia != ao.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !equal(ia->second, ib->second)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto& aa = a.get_ref<const Array&>();
    const auto& ba = b.get_ref<const Array&>();
    if (aa.size() != ba.size()) return false;
    for (std::size_t i = 0; i < aa.size(); ++i) {
      if (!equal(aa[i], ba[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace tarn::json
