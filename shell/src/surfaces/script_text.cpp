#include "surfaces/script_text.hpp"

#include <cstdint>
#include <cstdio>

namespace tarn::surfaces {
namespace {

// Decodes one UTF-8 scalar at `i`; returns U+FFFD and advances one byte on malformed input.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0U) == 0x80U ? (b & 0x3FU) : -1;
  };
  if (b0 < 0x80U) {
    ++i;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0U) == 0xC0U) {
    need = 1, cp = b0 & 0x1FU, min = 0x80;
  } else if ((b0 & 0xF0U) == 0xE0U) {
    need = 2, cp = b0 & 0x0FU, min = 0x800;
  } else if ((b0 & 0xF8U) == 0xF0U) {
    need = 3, cp = b0 & 0x07U, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= need; ++k) {
    const int c = cont(static_cast<std::size_t>(k));
    if (c < 0) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6U) | static_cast<char32_t>(c);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(need) + 1;
  return cp;
}

struct Range {
  char32_t lo, hi;
};

// Combining marks of the commonly used blocks, and the format and separator characters that
// would change how the literal reads or breaks the script (U+2028/U+2029 end a line in older
// engines).
constexpr Range kUnprintable[] = {
    {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0600, 0x0605}, {0x0610, 0x061A},
    {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DD}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0903}, {0x093A, 0x093C}, {0x093E, 0x094F},
    {0x0951, 0x0957}, {0x0962, 0x0963}, {0x180B, 0x180F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F},
    {0xE0100, 0xE01EF},
};

bool unprintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  for (const auto& r : kUnprintable) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}

}  // namespace

std::string script_string_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_scalar(text, i);
    const bool malformed = cp == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD";
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (malformed || unprintable(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string local_token_suffix(std::string_view token) {
  if (token.empty()) return {};
  return " window.__TARN_LOCAL_TOKEN = " + script_string_literal(token) + ";";
}

namespace {
std::string with_flags(std::string_view api_base, std::string_view flags, std::string_view token) {
  return "window.__TARN_API_BASE = " + script_string_literal(api_base) + ";" + std::string(flags) +
         local_token_suffix(token);
}
}  // namespace

std::string main_initialization_script(std::string_view api_base, std::string_view token) {
  return with_flags(api_base, "", token);
}

std::string halo_initialization_script(std::string_view api_base, std::string_view token) {
  return with_flags(api_base, " window.__TARN_HALO_WINDOW__ = true; window.__TARN_COCKPIT_WINDOW__ = true;", token);
}

std::string ghost_initialization_script(std::string_view api_base, std::string_view token) {
  return with_flags(api_base, " window.__TARN_GHOST_WINDOW__ = true; window.__TARN_COCKPIT_WINDOW__ = true;", token);
}

std::string cockpit_initialization_script(std::string_view api_base, std::string_view token) {
  return with_flags(api_base, " window.__TARN_COCKPIT_WINDOW__ = true;", token);
}

std::string assistant_initialization_script(std::string_view api_base, std::string_view token) {
  return with_flags(api_base, " window.__TARN_ASSISTANT_WINDOW__ = true;", token);
}

}  // namespace tarn::surfaces
