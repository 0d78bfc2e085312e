#pragma once
// The Master PIN is kept only as a salted, deliberately slow hash (PBKDF2-HMAC-SHA256).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::backend {

struct PinRecord {
  std::string salt_hex;   // 16 random bytes
  std::string hash_hex;   // 32 bytes
  std::uint32_t iterations = 0;
};

inline constexpr std::uint32_t kPinIterations = 200000;

// Exactly four ASCII digits.
bool pin_well_formed(std::string_view pin);

// A new record with a fresh random salt; nullopt when the system has no randomness.
std::optional<PinRecord> make_pin_record(std::string_view pin, std::uint32_t iterations = kPinIterations);

// Recomputes the hash with the record's salt and iterations; constant-time comparison.
bool pin_matches(const PinRecord& record, std::string_view pin);

// Random bytes as lowercase hex; empty when the system has no randomness.
std::string random_hex(std::size_t bytes);

}  // namespace tarn::backend
