#include "core/identity.hpp"

namespace tarn::core {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::uint16_t single_instance_port(std::string_view identifier, std::string_view production_identifier) {
  if (identifier.empty()) return 45837;
  if (identifier == production_identifier) return 45777;
  return static_cast<std::uint16_t>(45800 + fnv1a64(identifier) % 200);
}

}  // namespace tarn::core
