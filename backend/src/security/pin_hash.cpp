#include "security/pin_hash.hpp"

#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "codec/encoding.hpp"

namespace tarn::backend {
namespace {

std::string derive(std::string_view pin, std::string_view salt_hex, std::uint32_t iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()),
                        reinterpret_cast<const unsigned char*>(salt_hex.data()),
                        static_cast<int>(salt_hex.size()), static_cast<int>(iterations), EVP_sha256(),
                        sizeof out, out) != 1) {
    return {};
  }
  return codec::hex_lower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace

bool pin_well_formed(std::string_view pin) {
  if (pin.size() != 4) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return {};
  return codec::hex_lower(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::optional<PinRecord> make_pin_record(std::string_view pin, std::uint32_t iterations) {
  PinRecord r;
  r.salt_hex = random_hex(16);
  if (r.salt_hex.empty()) return std::nullopt;
  r.iterations = iterations;
  r.hash_hex = derive(pin, r.salt_hex, iterations);
  if (r.hash_hex.empty()) return std::nullopt;
  return r;
}

bool pin_matches(const PinRecord& record, std::string_view pin) {
  if (record.iterations == 0 || record.hash_hex.size() != 64) return false;
  const std::string computed = derive(pin, record.salt_hex, record.iterations);
  if (computed.size() != record.hash_hex.size()) return false;
  return CRYPTO_memcmp(computed.data(), record.hash_hex.data(), computed.size()) == 0;
}

}  // namespace tarn::backend
