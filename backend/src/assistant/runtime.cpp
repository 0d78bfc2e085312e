#include "assistant/runtime.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.hpp"

namespace tarn::backend::assistant {

using nlohmann::json;

namespace {

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// "/v1" appended unless the base already ends in a version segment.
std::string openai_path(const std::string& base, const char* rest) {
  const std::size_t slash = base.rfind('/');
  const std::string last = slash == std::string::npos ? std::string() : base.substr(slash + 1);
  const bool versioned = last.size() >= 2 && last[0] == 'v' && std::all_of(last.begin() + 1, last.end(), ::isdigit) &&
                         base.find("://") + 2 < slash;
  return base + (versioned ? "" : "/v1") + rest;
}

}  // namespace

std::string normalize_runtime_type(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kOpenAi{"openai",  "llama_cpp", "llamacpp",         "lmstudio",
                                                           "vllm",    "localai",   "openai_compatible"};
  const std::string t = text::ascii_lower(type);
  if (std::find(kOpenAi.begin(), kOpenAi.end(), t) != kOpenAi.end()) return "openai_compatible";
  if (t == "custom") return "custom";
  return "ollama";
}

CloudModels CloudModels::from_catalogue(const json& catalogue) {
  CloudModels out;
  std::map<std::string, double> cheapest;
  if (!catalogue.is_object() || !catalogue.contains("models") || !catalogue["models"].is_array()) return out;
  for (const json& m : catalogue["models"]) {
    if (!m.is_object() || !m.contains("provider") || !m["provider"].is_string() || !m.contains("id") || !m["id"].is_string())
      continue;
    const std::string provider = m["provider"].get<std::string>();
    const std::string id = m["id"].get<std::string>();
    const std::string api = m.contains("apiModelId") && m["apiModelId"].is_string() ? m["apiModelId"].get<std::string>() : id;
    auto& names = out.names_[provider];
    names[id] = api;
    names[api] = api;
    if (m.contains("aliases") && m["aliases"].is_array())
      for (const json& a : m["aliases"])
        if (a.is_string()) names[a.get<std::string>()] = api;
    bool chat = false;
    if (auto caps = m.find("caps"); caps != m.end() && caps->is_array())
      for (const json& c : *caps) chat = chat || c == "chat";
    const bool current = m.value("status", "") == "current";
    double out_price = std::numeric_limits<double>::infinity();
    if (m.contains("costPer1M") && m["costPer1M"].is_object() && m["costPer1M"].contains("output") &&
        m["costPer1M"]["output"].is_number())
      out_price = m["costPer1M"]["output"].get<double>();
    if (chat && current && std::isfinite(out_price)) {
      auto it = cheapest.find(provider);
      if (it == cheapest.end() || out_price < it->second) {
        cheapest[provider] = out_price;
        out.defaults_[provider] = api;
      }
    }
  }
  return out;
}

std::optional<std::string> CloudModels::api_id(const std::string& provider, const std::string& name) const {
  auto p = names_.find(provider);
  if (p == names_.end()) return std::nullopt;
  auto it = p->second.find(name);
  if (it == p->second.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> CloudModels::default_model(const std::string& provider) const {
  auto it = defaults_.find(provider);
  if (it == defaults_.end()) return std::nullopt;
  return it->second;
}

json CustomProvider::to_json() const {
  return {{"label", label}, {"runtime_type", runtime_type}, {"base_url", base_url}, {"model", model}};
}

std::optional<CustomProvider> CustomProvider::from_json(const json& j, std::string& error) {
  if (!j.is_object()) {
    error = "the custom provider must be an object";
    return std::nullopt;
  }
  for (const char* k : {"label", "runtime_type", "base_url", "model"})
    if (j.contains(k) && !j[k].is_string()) {
      error = std::string(k) + " must be text";
      return std::nullopt;
    }
  if (j.contains("api_key")) {
    error = "api_key is not stored by Tarn; set TARN_ASSISTANT_CUSTOM_API_KEY in the environment instead";
    return std::nullopt;
  }
  CustomProvider c;
  c.label = j.value("label", "Custom provider").substr(0, 60);
  if (c.label.empty()) c.label = "Custom provider";
  const std::string type = normalize_runtime_type(j.value("runtime_type", "openai_compatible"));
  c.runtime_type = type == "custom" ? "openai_compatible" : type;
  auto base = check_base_url(j.value("base_url", ""));
  if (!base) {
    error = "base_url must be an http address on this machine (127.0.0.1, localhost, [::1]) or an https address";
    return std::nullopt;
  }
  c.base_url = *base;
  c.model = j.value("model", "").substr(0, 200);
  if (c.model.empty()) {
    error = "model is required";
    return std::nullopt;
  }
  return c;
}

std::optional<std::string> check_base_url(std::string_view url) {
  std::string u = trim_slashes(std::string(url));
  std::string rest;
  bool https = false;
  if (u.starts_with("http://")) rest = u.substr(7);
  else if (u.starts_with("https://")) {
    rest = u.substr(8);
    https = true;
  } else {
    return std::nullopt;
  }
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;  // no user:password@
  for (char c : u)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '?' || c == '#') return std::nullopt;
  std::string host = authority;
  if (host.starts_with("[")) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  if (!https && !loopback_host(text::ascii_lower(host))) return std::nullopt;
  return u;
}

std::variant<Target, Refusal> resolve_local(const LocalChoice& choice, const std::optional<CustomProvider>& custom,
                                            const ProviderKeys& keys, const AssistantTimeouts& t) {
  Target out;
  out.deadlines = t.local;
  std::string type = normalize_runtime_type(choice.runtime_type);
  std::string base = choice.base_url;
  std::string model = choice.model;
  std::optional<std::string> key = choice.api_key;
  if (type == "custom") {
    if (!custom) return Refusal{409, "No custom provider is saved yet; save one first.", ""};
    type = custom->runtime_type;
    base = custom->base_url;
    if (model.empty()) model = custom->model;
    if (!key) key = keys.key("custom");
    out.runtime_type = "custom";
    out.label = custom->label + " at " + custom->base_url;
  } else {
    if (base.empty()) base = type == "ollama" ? kOllamaDefaultBase : kOpenAiCompatibleDefaultBase;
    out.runtime_type = type;
  }
  auto checked = check_base_url(base);
  if (!checked)
    return Refusal{400, "local_base_url must be an http address on this machine (127.0.0.1, localhost, [::1]) or an https address.",
                   ""};
  out.base_url = *checked;
  if (out.label.empty()) out.label = (type == "ollama" ? "Ollama at " : "The OpenAI-compatible server at ") + out.base_url;
  if (type == "ollama") {
    out.wire = Wire::ollama_chat;
    out.url = out.base_url + "/api/chat";
  } else {
    out.wire = Wire::openai_chat;
    out.url = openai_path(out.base_url, "/chat/completions");
  }
  out.headers = {"Content-Type: application/json"};
  if (key && !key->empty()) out.headers.push_back("Authorization: Bearer " + *key);
  out.model = model;
  return out;
}

std::variant<Target, Refusal> resolve_cloud(const CloudChoice& choice, const CloudModels& models, const ProviderKeys& keys,
                                            const CloudRoute& route, const AdcProbe& adc, const AssistantTimeouts& t) {
  static constexpr std::array<std::string_view, 4> kProviders{"openai", "anthropic", "google", "openrouter"};
  const std::string p = text::ascii_lower(choice.provider);
  if (std::find(kProviders.begin(), kProviders.end(), p) == kProviders.end())
    return Refusal{400, "provider must be one of: openai, anthropic, google, openrouter.", "PROVIDER UNAVAILABLE"};
  if (route.proxy_base.empty())
    return Refusal{503, "Tarn's API proxy is not running, so cloud questions cannot be captured and limited; none was sent.",
                   "PROVIDER UNAVAILABLE"};
  std::optional<std::string> model =
      choice.model.empty() ? models.default_model(p) : models.api_id(p, choice.model);
  if (!model)
    return Refusal{400,
                   choice.model.empty() ? "Tarn's catalogue has no chat model for " + p + "; choose a model."
                                        : "The model " + choice.model.substr(0, 80) + " is not in Tarn's catalogue for " + p +
                                              ", so its cost could not be priced; choose a listed model.",
                   "MODEL UNSUPPORTED"};
  std::optional<std::string> key = keys.key(p);
  if (!key) {
    if (p == "google") {
      if (adc && adc())
        return Refusal{412,
                       "Application default credentials were found, but Tarn calls Google with an API key only; set "
                       "TARN_ASSISTANT_GOOGLE_API_KEY (or GEMINI_API_KEY).",
                       "ADC NOT READY"};
      return Refusal{412,
                     "No Google key: set TARN_ASSISTANT_GOOGLE_API_KEY (or GEMINI_API_KEY) for the backend; no application "
                     "default credentials were found either.",
                     "ADC CONFIG NEEDED"};
    }
    const std::string upper = text::ascii_upper(p);
    return Refusal{412, "No saved " + p + " key: set TARN_ASSISTANT_" + upper + "_API_KEY for the backend.", "VAULT KEY NEEDED"};
  }
  Target out;
  out.cloud = true;
  out.provider = p;
  out.runtime_type = p;
  out.model = *model;
  out.deadlines = t.cloud;
  out.headers = {"Content-Type: application/json", "X-Tarn-Capture: assistant_cloud " + route.capture_secret};
  if (p == "openai" || p == "openrouter") {
    out.wire = Wire::openai_chat;
    out.base_url = route.proxy_base + "/proxy/" + p + "/v1";
    out.url = out.base_url + "/chat/completions";
    out.headers.push_back("Authorization: Bearer " + *key);
  } else if (p == "anthropic") {
    out.wire = Wire::anthropic_messages;
    out.base_url = route.proxy_base + "/proxy/anthropic";
    out.url = out.base_url + "/v1/messages";
    out.headers.push_back("x-api-key: " + *key);
    out.headers.push_back("anthropic-version: 2023-06-01");
  } else {
    out.wire = Wire::google_generate;
    out.base_url = route.proxy_base + "/proxy/google";
    out.url = out.base_url + "/v1beta/models/" + *model + ":streamGenerateContent?alt=sse";
    out.headers.push_back("x-goog-api-key: " + *key);
  }
  out.label = p + " through Tarn's proxy";
  return out;
}

std::string models_url(const Target& t) {
  if (t.wire == Wire::ollama_chat) return t.base_url + "/api/tags";
  return openai_path(t.base_url, "/models");
}

std::vector<std::string> parse_model_list(const json& answer) {
  std::vector<std::string> out;
  const char* list = answer.contains("models") ? "models" : "data";
  if (!answer.is_object() || !answer.contains(list) || !answer[list].is_array()) return out;
  for (const json& m : answer[list]) {
    if (!m.is_object()) continue;
    for (const char* k : {"name", "id", "model"}) {
      auto it = m.find(k);
      if (it != m.end() && it->is_string()) {
        out.push_back(it->get<std::string>().substr(0, 200));
        break;
      }
    }
    if (out.size() >= 50) break;
  }
  return out;
}

}  // namespace tarn::backend::assistant
