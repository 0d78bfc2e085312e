#include "prefs/text.hpp"

#include <optional>

namespace tarn::prefs {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t length;
};

std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  if (n == 1) return Decoded{lead, 1};
  char32_t cp = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return Decoded{cp, n};
}

// Start of the code point that ends at `end` (exclusive), if the bytes there are well formed.
std::optional<Decoded> decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  for (std::size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      auto d = decode_at(s, start);
      if (d && start + d->length == end) return d;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_unicode_space(d->cp)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto d = decode_before(text, end);
    if (!d || !is_unicode_space(d->cp)) break;
    end -= d->length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tarn::prefs
