#include <functional>
#include <string>

#include "proxy/proxy_host.hpp"
#include "proxy/providers.hpp"

namespace tarn::proxy {

ProxyConfig proxy_config_from_env(const std::function<const char*(const char*)>& getenv) {
  auto env_or_empty = [&getenv](const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
  };
  ProxyConfig config;
  std::string catalogue = env_or_empty("TARN_CATALOGUE_PATH");
  config.catalogue_path = catalogue.empty() ? std::filesystem::path(TARN_DEFAULT_CATALOGUE_PATH)
                                            : std::filesystem::path(catalogue);
  for (const ProviderRoute& route : provider_routes()) {
    std::string name = "TARN_PROXY_UPSTREAM_";
    for (char c : route.key) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string value = env_or_empty(name.c_str());
    if (!value.empty()) config.upstream_overrides[std::string(route.key)] = value;
  }
  config.ca_bundle = env_or_empty("TARN_PROXY_CA_BUNDLE");
  std::string header = env_or_empty("TARN_PROXY_PROJECT_HEADER");
  if (!header.empty()) config.project_header = header;
  return config;
}

}  // namespace tarn::proxy
