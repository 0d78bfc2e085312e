#pragma once
// The providers the proxy fronts: where each is mounted, where it forwards by default, and
// which API dialect (usage shapes, error format) it speaks.
#include <span>
#include <string_view>

namespace tarn::proxy {

enum class Dialect { openai, anthropic, google };

struct ProviderRoute {
  std::string_view key;           // catalogue provider key
  std::string_view mount;         // local path prefix, e.g. "/proxy/openai/v1"
  std::string_view default_base;  // public API base the mount maps to
  Dialect dialect;
};

std::span<const ProviderRoute> provider_routes();
const ProviderRoute* find_provider(std::string_view key);

}  // namespace tarn::proxy
