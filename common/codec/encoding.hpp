#pragma once
// Byte encodings both programs use (RFC 4648 base64 in both alphabets, lower-case hex).
#include <optional>
#include <string>
#include <string_view>

namespace tarn::codec {

// Two lower-case hex digits per byte.
std::string hex_lower(std::string_view bytes);

// The standard alphabet with "=" padding.
std::string base64(std::string_view bytes);
// The URL-safe alphabet ("-" and "_") without padding, as JSON web tokens and web push keys
// write it.
std::string base64url(std::string_view bytes);
// Either alphabet, padded or not (nothing is read after the first "="); nothing for any other
// character or a length no encoder writes.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tarn::codec
