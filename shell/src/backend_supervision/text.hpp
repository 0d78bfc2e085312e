#pragma once
// Small text rules shared by the tool parsers: strict numbers, Unicode white space, lossy UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::backend_supervision {

// Decimal digits with an optional leading "+", no overflow.
std::optional<uint32_t> parse_u32(std::string_view text);
// Decimal digits with an optional leading "+" or "-", no overflow.
std::optional<int32_t> parse_i32(std::string_view text);

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// Splits at the first Unicode white-space character; nothing when there is none.
struct SplitAtSpace {
  std::string_view before;
  std::string_view after;  // starts after the white-space character
};
std::optional<SplitAtSpace> split_at_first_space(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text, and its first n of them.
std::size_t utf8_length(std::string_view text);
std::string_view utf8_prefix(std::string_view text, std::size_t scalars);

}  // namespace tarn::backend_supervision
