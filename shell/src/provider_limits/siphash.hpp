#pragma once
// SipHash with a chosen number of compression and finalisation rounds. The policy revision
// uses one compression round and three finalisation rounds (SipHash-1-3); the round counts
// are parameters so that the round function can also be checked against SipHash-2-4 output.
#include <cstdint>
#include <string_view>

namespace tarn::provider_limits {

struct SipKey {
  std::uint64_t k0 = 0;  // key bytes 0-7, little-endian
  std::uint64_t k1 = 0;  // key bytes 8-15, little-endian
};

std::uint64_t siphash(int compression_rounds, int finalization_rounds, SipKey key, std::string_view bytes);

inline std::uint64_t siphash13(SipKey key, std::string_view bytes) { return siphash(1, 3, key, bytes); }

}  // namespace tarn::provider_limits
