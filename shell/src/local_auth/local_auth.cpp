#include "local_auth/local_auth.hpp"

#include <unistd.h>

namespace tarn::local_auth {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string generate_token(EntropySource entropy) {
  unsigned char bytes[32];
  if (entropy(bytes, sizeof bytes) != 0) return "";
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string generate_token() { return generate_token(&::getentropy); }

}  // namespace tarn::local_auth
