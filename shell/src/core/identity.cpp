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

Result<std::string> effective_identifier(std::string_view build_identifier, const char* isolated_name) {
  if (isolated_name == nullptr || *isolated_name == '\0') return std::string(build_identifier);
  const std::string_view name(isolated_name);
  bool valid = name.size() <= 40;
  for (char c : name) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!valid) {
    return fail(std::string(kIsolatedIdentityVariable) + " must be 1 to 40 of a-z, 0-9 and '-'; got \"" +
                std::string(name.substr(0, 60)) + "\"");
  }
  return std::string(build_identifier) + ".isolated." + std::string(name);
}

}  // namespace tarn::core
