#include "proxy/providers.hpp"

#include <array>

namespace tarn::proxy {

namespace {
// The mount keeps the version segment the SDKs expect in their base URL, so the rest of the
// path is appended to the upstream base unchanged.
constexpr std::array<ProviderRoute, 10> kRoutes{{
    {"openai", "/proxy/openai/v1", "https://api.openai.com/v1", Dialect::openai},
    {"anthropic", "/proxy/anthropic", "https://api.anthropic.com", Dialect::anthropic},
    {"google", "/proxy/google", "https://generativelanguage.googleapis.com", Dialect::google},
    {"xai", "/proxy/xai/v1", "https://api.x.ai/v1", Dialect::openai},
    {"meta", "/proxy/meta/v1", "https://api.llama.com/compat/v1", Dialect::openai},
    {"mistral", "/proxy/mistral/v1", "https://api.mistral.ai/v1", Dialect::openai},
    {"deepseek", "/proxy/deepseek/v1", "https://api.deepseek.com/v1", Dialect::openai},
    {"alibaba", "/proxy/alibaba/v1", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", Dialect::openai},
    {"together", "/proxy/together/v1", "https://api.together.xyz/v1", Dialect::openai},
    {"openrouter", "/proxy/openrouter/v1", "https://openrouter.ai/api/v1", Dialect::openai},
}};
}  // namespace

std::span<const ProviderRoute> provider_routes() { return kRoutes; }

const ProviderRoute* find_provider(std::string_view key) {
  for (const ProviderRoute& r : kRoutes)
    if (r.key == key) return &r;
  return nullptr;
}

}  // namespace tarn::proxy
