#pragma once
// Values derived from the application identifier.
#include <cstdint>
#include <string_view>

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

}  // namespace tarn::core
