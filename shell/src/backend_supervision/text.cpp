#include "backend_supervision/text.hpp"

#include <limits>

namespace tarn::backend_supervision {
namespace {

// Decodes one scalar at `pos` of valid UTF-8 text; returns its length in bytes.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  auto b = static_cast<unsigned char>(s[pos]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (pos + len > s.size()) len = s.size() - pos;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  out = c;
  return len;
}

// Length of a valid UTF-8 sequence at pos, or 0 when the bytes there are not one.
std::size_t valid_sequence(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char b = at(0);
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return len;
}

template <typename T>
std::optional<T> parse_digits(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  using Wide = long long;
  const Wide limit = negative ? -static_cast<Wide>(std::numeric_limits<T>::min())
                              : static_cast<Wide>(std::numeric_limits<T>::max());
  Wide value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<T>(negative ? -value : value);
}

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits<uint32_t>(text, false);
}

std::optional<int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return parse_digits<int32_t>(text, negative);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len = valid_sequence(bytes, pos);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    std::size_t len = decode_at(text, start, c);
    if (!is_unicode_space(c)) break;
    start += len;
  }
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    char32_t c;
    std::size_t len = decode_at(text, pos, c);
    pos += len;
    if (!is_unicode_space(c)) end = pos;
  }
  return text.substr(start, end - start);
}

std::optional<SplitAtSpace> split_at_first_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    std::size_t len = decode_at(text, pos, c);
    if (is_unicode_space(c)) return SplitAtSpace{text.substr(0, pos), text.substr(pos + len)};
    pos += len;
  }
  return std::nullopt;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t scalars) {
  std::size_t pos = 0;
  while (pos < text.size() && scalars > 0) {
    char32_t c;
    pos += decode_at(text, pos, c);
    --scalars;
  }
  return text.substr(0, pos);
}

}  // namespace tarn::backend_supervision
