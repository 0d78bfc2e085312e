#include "assistant/provider_keys.hpp"

#include <vector>

namespace tarn::backend::assistant {

EnvironmentKeys::EnvironmentKeys(Getenv getenv) : getenv_(std::move(getenv)) {}

std::optional<std::string> EnvironmentKeys::key(std::string_view provider) const {
  std::string own = "TARN_ASSISTANT_";
  for (char c : provider) own += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  own += "_API_KEY";
  std::vector<std::string> names{own};
  if (provider == "openai") names.emplace_back("OPENAI_API_KEY");
  if (provider == "anthropic") names.emplace_back("ANTHROPIC_API_KEY");
  if (provider == "google") {
    names.emplace_back("GEMINI_API_KEY");
    names.emplace_back("GOOGLE_API_KEY");
  }
  if (provider == "openrouter") names.emplace_back("OPENROUTER_API_KEY");
  for (const std::string& n : names) {
    const char* v = getenv_(n.c_str());
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

SavedThenEnvironmentKeys::SavedThenEnvironmentKeys(Lookup saved, EnvironmentKeys::Getenv getenv)
    : saved_(std::move(saved)), env_(std::move(getenv)) {}

std::optional<std::string> SavedThenEnvironmentKeys::key(std::string_view provider) const {
  if (saved_) {
    if (auto k = saved_(provider); k && !k->empty()) return k;
  }
  return env_.key(provider);
}

}  // namespace tarn::backend::assistant
