// Recursive-descent reader producing json::Value, with positions for every error.
#include <charconv>
#include <cmath>
#include <system_error>

#include "json/json.hpp"

namespace tarn::json {
namespace {

constexpr int kMaxDepth = 256;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Document> run() {
    Document doc;
    skip_ws();
    if (!parse_member_value(doc.value, "", 0)) return fail(error_);
    skip_ws();
    if (i_ < text_.size()) {
      advance();
      return fail("trailing characters" + position_suffix(pos_));
    }
    doc.source = std::move(source_);
    return doc;
  }

 private:
  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  // Moves past one byte, keeping the line/column of the byte just consumed.
  void advance() {
    if (text_[i_] == '\n') {
      pos_.line++;
      pos_.column = 0;
    } else {
      pos_.column++;
    }
    i_++;
  }
  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }
  bool error(const std::string& what) {
    error_ = what + position_suffix(pos_);
    return false;
  }
  bool eof_error(const char* what) { return error(std::string("EOF while parsing ") + what); }

  bool parse_value(Value& out, const std::string& pointer, int depth) {
    if (at_end()) return eof_error("a value");
    if (depth > kMaxDepth) {
      advance();
      return error("recursion limit exceeded");
    }
    char c = peek();
    switch (c) {
      case '{': return parse_object(out, pointer, depth);
      case '[': return parse_array(out, pointer, depth);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return parse_literal("true", Value(true), out);
      case 'f': return parse_literal("false", Value(false), out);
      case 'n': return parse_literal("null", Value(nullptr), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        advance();
        return error("expected value");
    }
  }

  // Parses a value whose position is worth remembering for record decoding.
  bool parse_member_value(Value& out, const std::string& pointer, int depth) {
    bool container = !at_end() && (peek() == '{' || peek() == '[');
    if (container) source_.value_at[pointer] = Position{pos_.line, pos_.column + 1};
    if (!parse_value(out, pointer, depth)) return false;
    if (!container) source_.value_at[pointer] = pos_;
    return true;
  }

  bool parse_literal(std::string_view word, Value v, Value& out) {
    for (char w : word) {
      if (at_end()) return eof_error("a value");
      advance();
      if (text_[i_ - 1] != w) return error("expected ident");
    }
    out = std::move(v);
    return true;
  }

  bool parse_number(Value& out) {
    std::size_t start = i_;
    bool negative = false, is_float = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return eof_error("a value");
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return error("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end()) return eof_error("a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return error("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) return eof_error("a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return error("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + i_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow cannot be represented.
      bool huge = false;
      for (const char* p = first; p < last; ++p) {
        if (*p == 'e' || *p == 'E') {
          huge = p + 1 < last && p[1] != '-';
          break;
        }
      }
      if (huge || !is_float) return error("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      return error("invalid number");
    }
    if (!std::isfinite(d)) return error("number out of range");
    out = d;
    return true;
  }

  bool parse_hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return eof_error("a string");
      char c = peek();
      advance();
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return error("invalid escape");
      out = out * 16 + digit;
    }
    return true;
  }

  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_string(std::string& out) {
    advance();  // opening quote
    std::size_t run_start = i_;
    while (true) {
      if (at_end()) return eof_error("a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(text_.substr(run_start, i_ - run_start));
        advance();
        return true;
      }
      if (c < 0x20) {
        advance();
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        advance();
        continue;
      }
      out.append(text_.substr(run_start, i_ - run_start));
      advance();
      if (at_end()) return eof_error("a string");
      char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!parse_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u') {
              return error("unexpected end of hex escape");
            }
            advance();
            advance();
            unsigned lo;
            if (!parse_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error("invalid escape");
      }
      run_start = i_;
    }
  }

  bool parse_array(Value& out, const std::string& pointer, int depth) {
    advance();
    out = Value::array();
    skip_ws();
    if (at_end()) return eof_error("a list");
    if (peek() == ']') {
      advance();
      return true;
    }
    while (true) {
      Value item;
      if (!parse_value(item, pointer + "/" + std::to_string(out.size()), depth + 1)) return false;
      out.push_back(std::move(item));
      skip_ws();
      if (at_end()) return eof_error("a list");
      char c = peek();
      advance();
      if (c == ']') return true;
      if (c != ',') return error("expected `,` or `]`");
      skip_ws();
      if (!at_end() && peek() == ']') {
        advance();
        return error("trailing comma");
      }
    }
  }

  bool parse_object(Value& out, const std::string& pointer, int depth) {
    advance();
    out = Value::object();
    skip_ws();
    if (at_end()) return eof_error("an object");
    if (peek() == '}') {
      advance();
      source_.object_end[pointer] = pos_;
      return true;
    }
    while (true) {
      if (at_end()) return eof_error("an object");
      if (peek() != '"') {
        advance();
        return error("key must be a string");
      }
      std::string key;
      if (!parse_string(key)) return false;
      Position key_end = pos_;
      skip_ws();
      if (at_end()) return eof_error("an object");
      if (peek() != ':') {
        advance();
        return error("expected `:`");
      }
      advance();
      skip_ws();
      Value item;
      if (!parse_member_value(item, pointer + "/" + pointer_token(key), depth + 1)) return false;
      auto& obj = out.get_ref<Object&>();
      auto [it, inserted] = obj.try_emplace(key);
      if (!inserted) source_.duplicates[pointer].push_back({key, key_end});
      it->second = std::move(item);
      skip_ws();
      if (at_end()) return eof_error("an object");
      char c = peek();
      advance();
      if (c == '}') {
        source_.object_end[pointer] = pos_;
        return true;
      }
      if (c != ',') return error("expected `,` or `}`");
      skip_ws();
      if (!at_end() && peek() == '}') {
        advance();
        return error("trailing comma");
      }
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
  Position pos_{1, 0};
  std::string error_;
  SourceMap source_;
};

}  // namespace

std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string position_suffix(Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Result<Document> parse_document(std::string_view text) { return Reader(text).run(); }

Result<Value> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(doc.error());
  return std::move(doc.value().value);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace tarn::json
