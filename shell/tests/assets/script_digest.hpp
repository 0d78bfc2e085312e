#pragma once
// The "'sha256-<Base64>'" form of a script's digest, computed here independently of the
// generator so the tests compare against something the generator did not produce.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace tarn::assets::testing {

inline std::string digest_of(const std::string& bytes) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, hash, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace tarn::assets::testing
