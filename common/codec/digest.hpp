#pragma once
// The digests both programs use, all from OpenSSL.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::codec {

// The 32 digest bytes; empty only when the library fails (out of memory).
std::string sha256(std::string_view bytes);
// 64 lower-case hex digits; empty only when the library fails.
std::string sha256_hex(std::string_view bytes);
// The 32 bytes of HMAC-SHA-256; empty only when the library fails.
std::string hmac_sha256(std::string_view key, std::string_view bytes);

struct SipKey {
  std::uint64_t k0 = 0;  // key bytes 0-7, little-endian
  std::uint64_t k1 = 0;  // key bytes 8-15, little-endian
};

// The 64-bit SipHash with the given compression and finalisation rounds (SipHash-2-4 is the
// usual one; SipHash-1-3 the faster one). A library without SipHash ends the process: a
// made-up value would be taken for a real one.
std::uint64_t siphash(unsigned compression_rounds, unsigned finalization_rounds, SipKey key, std::string_view bytes);

}  // namespace tarn::codec
