#include "proxy/model_key.hpp"

#include <cctype>

#include "base/text.hpp"

namespace tarn::proxy {

namespace {

std::string trimmed_lower(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return tarn::text::ascii_lower(text.substr(b, e - b));
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sep(char c) { return c == '-' || c == '_' || c == ' ' || c == '.'; }

// Length of a trailing run of digits ending at `end`.
std::size_t digits_before(const std::string& s, std::size_t end) {
  std::size_t n = 0;
  while (n < end && is_digit(s[end - 1 - n])) ++n;
  return n;
}

// Strips "<sep>preview" optionally followed by date digit groups ("-05-20", "-0514").
bool strip_preview(std::string& s) {
  std::size_t end = s.size();
  // Skip trailing digit groups.
  std::size_t cut = end;
  while (true) {
    std::size_t d = digits_before(s, cut);
    if (d == 0 || cut - d == 0 || !is_sep(s[cut - d - 1])) break;
    cut -= d + 1;
  }
  constexpr std::string_view kPreview = "preview";
  for (std::size_t at : {cut, end}) {
    if (at >= kPreview.size() + 1 && s.compare(at - kPreview.size(), kPreview.size(), kPreview) == 0 &&
        is_sep(s[at - kPreview.size() - 1])) {
      s.resize(at - kPreview.size() - 1);
      return true;
    }
  }
  return false;
}

// Strips "-latest", "-stable" or "-exp", with an optional number after it.
bool strip_channel(std::string& s) {
  std::size_t end = s.size() - digits_before(s, s.size());
  if (end < s.size() && end > 0 && is_sep(s[end - 1])) --end;
  for (std::string_view word : {"latest", "stable", "exp"}) {
    for (std::size_t at : {end, s.size()}) {
      if (at >= word.size() + 1 && s.compare(at - word.size(), word.size(), word) == 0 &&
          is_sep(s[at - word.size() - 1])) {
        s.resize(at - word.size() - 1);
        return true;
      }
    }
  }
  return false;
}

// Strips "-YYYY-MM-DD".
bool strip_iso_date(std::string& s) {
  const std::size_t n = s.size();
  if (n < 11) return false;
  const char* p = s.data() + n - 11;
  auto d = [&](int i) { return is_digit(p[i]); };
  if (is_sep(p[0]) && d(1) && d(2) && d(3) && d(4) && p[5] == '-' && d(6) && d(7) && p[8] == '-' && d(9) && d(10)) {
    s.resize(n - 11);
    return true;
  }
  return false;
}

// Strips "-DDDD" .. "-DDDDDDDD", optionally followed by "-<digits>".
bool strip_digit_date(std::string& s) {
  std::size_t end = s.size();
  std::size_t last = digits_before(s, end);
  if (last == 0) return false;
  auto try_at = [&](std::size_t stop) {
    std::size_t d = digits_before(s, stop);
    if (d >= 4 && d <= 8 && stop - d > 0 && is_sep(s[stop - d - 1])) {
      s.resize(stop - d - 1);
      return true;
    }
    return false;
  };
  // "-20240101-01": the date group, then suffix digits.
  if (end - last > 0 && is_sep(s[end - last - 1]) && try_at(end - last - 1)) return true;
  return try_at(end);
}

}  // namespace

std::string catalogue_key(std::string_view text) {
  std::string s = trimmed_lower(text);
  if (starts_with(s, "publishers/google/models/")) s.erase(0, 25);
  else if (starts_with(s, "models/")) s.erase(0, 7);
  std::string out;
  out.reserve(s.size());
  bool in_blank = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!in_blank) out += '-';
      in_blank = true;
      continue;
    }
    in_blank = false;
    out += c == '.' ? '-' : c;
  }
  return out;
}

std::string policy_model_key(std::string_view text) {
  std::string s = trimmed_lower(text);
  if (starts_with(s, "models/")) s.erase(0, 7);
  if (!strip_preview(s) && !strip_channel(s) && !strip_iso_date(s)) strip_digit_date(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool dash = c == ' ' || c == '_' || c == '\t' || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]));
    if (dash || c == '-') {
      if (!out.empty() && out.back() != '-') out += '-';
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace tarn::proxy
