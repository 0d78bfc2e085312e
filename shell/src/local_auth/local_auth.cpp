#include "local_auth/local_auth.hpp"

#include <unistd.h>

#include "codec/encoding.hpp"

namespace tarn::local_auth {

std::string generate_token(EntropySource entropy) {
  unsigned char bytes[32];
  if (entropy(bytes, sizeof bytes) != 0) return "";
  return codec::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string generate_token() { return generate_token(&::getentropy); }

}  // namespace tarn::local_auth
