#pragma once
// Values derived from the application identifier.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

#include "config/build_info.hpp"

namespace tarn::core {

// 64-bit FNV-1a of the bytes (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::string_view bytes);

// The single-instance sentinel port: 45837 for an empty identifier, 45777 for the
// production identifier, otherwise 45800 + FNV-1a(identifier) mod 200.
std::uint16_t single_instance_port(std::string_view identifier, std::string_view production_identifier);
inline std::uint16_t single_instance_port(std::string_view identifier) {
  return single_instance_port(identifier, build_info::kProductionIdentifier);
}

// A copy of the program started with TARN_ISOLATED_IDENTITY=<name> runs as the identity
// "<build identifier>.isolated.<name>": its own data folder, instance guard, sentinel port and an
// ephemeral backend port, so a test desktop never meets the user's running app. The name is 1 to
// 40 of [a-z0-9-]; anything else is refused rather than silently ignored. Unset or empty: the
// build identifier.
Result<std::string> effective_identifier(std::string_view build_identifier, const char* isolated_name);
inline constexpr const char* kIsolatedIdentityVariable = "TARN_ISOLATED_IDENTITY";

}  // namespace tarn::core
