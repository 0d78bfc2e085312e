#pragma once
// Where the assistant's cloud calls get their provider key: a key the user saved in the app
// first, else the environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::backend::assistant {

class ProviderKeys {
 public:
  virtual ~ProviderKeys() = default;
  // The key for "openai", "anthropic", "google", "openrouter" or "custom"; nullopt when none.
  virtual std::optional<std::string> key(std::string_view provider) const = 0;
  // Where a key comes from, shown beside the readiness ("environment").
  virtual std::string source() const = 0;
};

// TARN_ASSISTANT_<PROVIDER>_API_KEY (e.g. TARN_ASSISTANT_OPENAI_API_KEY), else the provider's
// usual variable: OPENAI_API_KEY, ANTHROPIC_API_KEY, GEMINI_API_KEY or GOOGLE_API_KEY,
// OPENROUTER_API_KEY. The custom provider reads TARN_ASSISTANT_CUSTOM_API_KEY only.
class EnvironmentKeys final : public ProviderKeys {
 public:
  using Getenv = std::function<const char*(const char*)>;
  explicit EnvironmentKeys(Getenv getenv);
  std::optional<std::string> key(std::string_view provider) const override;
  std::string source() const override { return "environment"; }

 private:
  Getenv getenv_;
};

// The newest key saved for the provider, else the environment's.
class SavedThenEnvironmentKeys final : public ProviderKeys {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view provider)>;
  SavedThenEnvironmentKeys(Lookup saved, EnvironmentKeys::Getenv getenv);
  std::optional<std::string> key(std::string_view provider) const override;
  std::string source() const override { return "saved key, else environment"; }

 private:
  Lookup saved_;
  EnvironmentKeys env_;
};

}  // namespace tarn::backend::assistant
