#include "proxy/json_scan.hpp"

#include <nlohmann/json.hpp>

namespace tarn::proxy {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && blank(t[i])) ++i;
  return i;
}

// Past the closing quote of the string opening at `i`; npos when unterminated.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    } else if (static_cast<unsigned char>(t[i]) < 0x20) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Past the value starting at `i`; npos when malformed. `depth` is the nesting around it.
std::size_t skip_value(std::string_view t, std::size_t i, std::size_t depth, std::size_t max_depth, bool& too_deep) {
  if (i >= t.size()) return std::string_view::npos;
  const char c = t[i];
  if (c == '"') return skip_string(t, i);
  if (c == '{' || c == '[') {
    std::vector<char> open;  // the closers still expected, innermost last
    while (i < t.size()) {
      const char x = t[i];
      if (x == '"') {
        i = skip_string(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (x == '{' || x == '[') {
        if (depth + open.size() + 1 > max_depth) {
          too_deep = true;
          return std::string_view::npos;
        }
        open.push_back(x == '{' ? '}' : ']');
      } else if (x == '}' || x == ']') {
        if (open.empty() || open.back() != x) return std::string_view::npos;
        open.pop_back();
        if (open.empty()) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  std::size_t e = i;
  while (e < t.size() && !blank(t[e]) && t[e] != ',' && t[e] != '}' && t[e] != ']' && t[e] != ':') ++e;
  return e == i ? std::string_view::npos : e;
}

std::optional<std::string> decode_key(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  auto j = nlohmann::json::parse(quoted, nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

}  // namespace

const JsonMember* ObjectScan::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

ObjectScan scan_object(std::string_view t, std::size_t max_depth) {
  ObjectScan out;
  std::size_t i = skip_blanks(t, 0);
  if (i >= t.size() || t[i] != '{' || max_depth == 0) return out;
  out.open = i;
  i = skip_blanks(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    out.close = i;
  } else {
    while (true) {
      if (i >= t.size() || t[i] != '"') return out;
      const std::size_t key_end = skip_string(t, i);
      if (key_end == std::string_view::npos) return out;
      auto key = decode_key(t.substr(i, key_end - i));
      if (!key) return out;
      i = skip_blanks(t, key_end);
      if (i >= t.size() || t[i] != ':') return out;
      i = skip_blanks(t, i + 1);
      const std::size_t value_end = skip_value(t, i, 1, max_depth, out.too_deep);
      if (value_end == std::string_view::npos) return out;
      out.members.push_back(JsonMember{std::move(*key), i, value_end});
      i = skip_blanks(t, value_end);
      if (i < t.size() && t[i] == ',') {
        i = skip_blanks(t, i + 1);
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        out.close = i;
        break;
      }
      return out;
    }
  }
  if (skip_blanks(t, out.close + 1) != t.size()) return out;
  out.ok = true;
  return out;
}

std::string splice(std::string_view text, std::size_t begin, std::size_t end, std::string_view with) {
  std::string out;
  out.reserve(text.size() - (end - begin) + with.size());
  out.append(text.substr(0, begin));
  out.append(with);
  out.append(text.substr(end));
  return out;
}

}  // namespace tarn::proxy
