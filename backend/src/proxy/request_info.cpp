#include "proxy/request_info.hpp"

#include <nlohmann/json.hpp>

namespace tarn::proxy {

namespace {

std::optional<std::int64_t> positive_int(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!(v > 0) || v > 1e12) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// "models/<m>:<method>" anywhere in a Google path.
std::pair<std::size_t, std::size_t> google_model_span(std::string_view rest) {
  std::size_t at = rest.find("/models/");
  if (at == std::string_view::npos) return {std::string_view::npos, 0};
  std::size_t start = at + 8;
  std::size_t end = rest.find_first_of(":/?", start);
  if (end == std::string_view::npos) end = rest.size();
  return {start, end - start};
}

}  // namespace

RequestInfo read_request(Dialect dialect, std::string_view rest, std::string_view query, std::string_view body) {
  RequestInfo info;
  // About four bytes of JSON per token; an overestimate for markup-heavy bodies, which only
  // makes the reservation safer.
  info.input_estimate = static_cast<std::int64_t>(body.size() / 4) + 1;
  nlohmann::json doc;
  if (!body.empty()) {
    doc = nlohmann::json::parse(body, nullptr, false);
    info.json_body = !doc.is_discarded() && doc.is_object();
  }
  if (dialect == Dialect::google) {
    auto [start, len] = google_model_span(rest);
    if (start != std::string_view::npos) info.model = std::string(rest.substr(start, len));
    info.stream = rest.find(":streamGenerateContent") != std::string_view::npos ||
                  query.find("alt=sse") != std::string_view::npos;
    if (info.json_body)
      if (auto gc = doc.find("generationConfig"); gc != doc.end() && gc->is_object())
        info.max_output = positive_int(*gc, "maxOutputTokens");
    return info;
  }
  if (!info.json_body) return info;
  if (auto m = doc.find("model"); m != doc.end() && m->is_string()) info.model = m->get<std::string>();
  if (auto s = doc.find("stream"); s != doc.end() && s->is_boolean()) info.stream = s->get<bool>();
  for (const char* key : {"max_completion_tokens", "max_tokens", "max_output_tokens"}) {
    if (auto v = positive_int(doc, key)) {
      info.max_output = v;
      break;
    }
  }
  if (auto so = doc.find("stream_options"); so != doc.end() && so->is_object())
    if (auto iu = so->find("include_usage"); iu != so->end() && iu->is_boolean()) info.wants_stream_usage = iu->get<bool>();
  return info;
}

bool should_add_stream_usage(std::string_view provider, std::string_view rest, const RequestInfo& info) {
  if (!info.stream || !info.json_body || info.wants_stream_usage) return false;
  // Providers known to accept stream_options; the others report usage in their last chunk.
  bool accepts = provider == "openai" || provider == "xai" || provider == "deepseek" || provider == "alibaba" ||
                 provider == "together" || provider == "openrouter";
  bool completions = rest.ends_with("/chat/completions") || rest.ends_with("/completions");
  return accepts && completions;
}

std::string add_stream_usage(std::string_view body) {
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  if (!doc.contains("stream_options") || !doc["stream_options"].is_object()) doc["stream_options"] = nlohmann::ordered_json::object();
  doc["stream_options"]["include_usage"] = true;
  return doc.dump();
}

std::string replace_body_model(std::string_view body, const std::string& model) {
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  doc["model"] = model;
  return doc.dump();
}

std::string replace_path_model(std::string_view rest, const std::string& model) {
  auto [start, len] = google_model_span(rest);
  if (start == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, start));
  out += model;
  out += rest.substr(start + len);
  return out;
}

}  // namespace tarn::proxy
