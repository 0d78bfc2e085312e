#pragma once
// Which model server an assistant question goes to, and how: the local runtimes (Ollama, the
// OpenAI-compatible servers, the saved custom provider) called directly, and the cloud
// providers called through the backend's own proxy so the call is captured, priced and
// limited like any other. Pure: nothing here touches the network.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/http_client.hpp"
#include "assistant/model_wire.hpp"
#include "assistant/provider_keys.hpp"

namespace tarn::backend::assistant {

inline constexpr const char* kOllamaDefaultBase = "http://127.0.0.1:11434";
inline constexpr const char* kOpenAiCompatibleDefaultBase = "http://127.0.0.1:8080";

// Deadlines of the model calls (see README): a local runtime has 2 s to accept the connection,
// may pause 30 s between bytes (a large model loading) and must finish within 120 s; a cloud
// call through the proxy gets 5 s, 60 s and 180 s; a probe or test call 1 s, 10 s and 20 s.
struct AssistantTimeouts {
  HttpDeadlines local{std::chrono::milliseconds(2000), std::chrono::milliseconds(120000), std::chrono::seconds(30)};
  HttpDeadlines cloud{std::chrono::milliseconds(5000), std::chrono::milliseconds(180000), std::chrono::seconds(60)};
  HttpDeadlines probe{std::chrono::milliseconds(1000), std::chrono::milliseconds(20000), std::chrono::seconds(10)};
};

// "openai", "llama_cpp", "llamacpp", "lmstudio", "vllm", "localai" and "openai_compatible" are
// OpenAI-compatible; "custom" is the saved custom provider; anything else is Ollama.
std::string normalize_runtime_type(std::string_view type);

// The cloud models of the shared catalogue: which names each provider accepts and the
// cheapest current chat model as the default.
class CloudModels {
 public:
  static CloudModels from_catalogue(const nlohmann::json& catalogue);
  // The API's model id for `name` (an id, API id or alias) under `provider`; nullopt when the
  // catalogue does not list it.
  std::optional<std::string> api_id(const std::string& provider, const std::string& name) const;
  std::optional<std::string> default_model(const std::string& provider) const;

 private:
  std::map<std::string, std::map<std::string, std::string>> names_;  // provider -> name -> api id
  std::map<std::string, std::string> defaults_;
};

struct CustomProvider {
  std::string label;
  std::string runtime_type;  // "openai_compatible" or "ollama"
  std::string base_url;
  std::string model;
  nlohmann::json to_json() const;
  // Validated; an error text names the field.
  static std::optional<CustomProvider> from_json(const nlohmann::json& j, std::string& error);
};

struct Target {
  Wire wire = Wire::openai_chat;
  std::string url;
  std::vector<std::string> headers;  // including any key; never shown or logged
  std::string model;
  std::string runtime_type;          // "ollama", "openai_compatible", "custom" or the cloud provider
  std::string base_url;              // shown to the user (never with a key)
  std::string provider;              // cloud provider, empty for local
  bool cloud = false;
  HttpDeadlines deadlines;
  std::string label;                 // "Ollama at http://127.0.0.1:11434"
};

struct Refusal {
  int status = 400;
  std::string detail;
  std::string readiness;  // a badge text such as "VAULT KEY NEEDED", or empty
};

struct LocalChoice {
  std::string runtime_type;  // as the page sent it
  std::string base_url;      // empty = the type's default
  std::string model;
  std::optional<std::string> api_key;
};

// http is allowed to loopback hosts only, https anywhere; nothing else.
std::optional<std::string> check_base_url(std::string_view url);

std::variant<Target, Refusal> resolve_local(const LocalChoice& choice, const std::optional<CustomProvider>& custom,
                                            const ProviderKeys& keys, const AssistantTimeouts& t);

struct CloudChoice {
  std::string provider;
  std::string model;  // empty = the catalogue's default
};

struct CloudRoute {
  std::string proxy_base;      // "http://127.0.0.1:PORT"; empty when the proxy is not running
  std::string capture_secret;  // see ProxyConfig::internal_capture_secret
};

// Google without a key: whether application default credentials exist on this machine.
using AdcProbe = std::function<bool()>;

std::variant<Target, Refusal> resolve_cloud(const CloudChoice& choice, const CloudModels& models, const ProviderKeys& keys,
                                            const CloudRoute& route, const AdcProbe& adc, const AssistantTimeouts& t);

// The model list of a runtime probe: Ollama "/api/tags", OpenAI-compatible "/v1/models".
std::string models_url(const Target& t);
std::vector<std::string> parse_model_list(const nlohmann::json& answer);

}  // namespace tarn::backend::assistant
