#pragma once
// Host and port of the backend's API base text ("http://127.0.0.1:8123").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::provider_limits {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// Only http:// and https:// bases with an explicit port parse; brackets around an IPv6 host
// are dropped.
std::optional<HostPort> parse_api_base_host_port(std::string_view api_base);

}  // namespace tarn::provider_limits
