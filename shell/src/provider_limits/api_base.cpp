#include "provider_limits/api_base.hpp"

#include "prefs/text.hpp"

namespace tarn::provider_limits {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<HostPort> parse_api_base_host_port(std::string_view api_base) {
  std::string_view rest = prefs::trim_unicode(api_base);
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  else if (rest.starts_with("https://")) rest.remove_prefix(8);
  else return std::nullopt;

  std::string_view authority = prefs::trim_unicode(rest.substr(0, rest.find('/')));
  if (authority.empty()) return std::nullopt;
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;

  std::string_view host = prefs::trim_unicode(authority.substr(0, colon));
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;

  auto port = parse_port(prefs::trim_unicode(authority.substr(colon + 1)));
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

}  // namespace tarn::provider_limits
