#include "proxy/request_info.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "proxy/json_scan.hpp"

namespace tarn::proxy {

namespace {

// A member's value as a small document; only values the scan bounded are parsed.
nlohmann::json value_of(std::string_view body, const JsonMember* m) {
  if (!m) return nlohmann::json();
  return nlohmann::json::parse(body.substr(m->value_begin, m->value_end - m->value_begin), nullptr, false);
}

std::optional<std::int64_t> positive_int(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!(d > 0) || d > 1e12) return std::nullopt;
  return static_cast<std::int64_t>(d);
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

bool looks_like_json(std::string_view body) {
  std::size_t i = body.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && (body[i] == '{' || body[i] == '[');
}

}  // namespace

RequestInfo read_request(Dialect dialect, std::string_view rest, std::string_view query, std::string_view body) {
  RequestInfo info;
  // About four bytes of JSON per token; an overestimate for markup-heavy bodies, which only
  // makes the reservation safer.
  info.input_estimate = static_cast<std::int64_t>(body.size() / 4) + 1;
  ObjectScan scan;
  if (looks_like_json(body)) {
    scan = scan_object(body);
    info.json_body = scan.ok;
    info.too_deep = scan.too_deep;
  }
  if (dialect == Dialect::google) {
    auto [start, len] = google_model_span(rest);
    if (start != std::string_view::npos) info.model = std::string(rest.substr(start, len));
    info.stream = rest.find(":streamGenerateContent") != std::string_view::npos ||
                  query.find("alt=sse") != std::string_view::npos;
    if (info.json_body)
      if (auto gc = value_of(body, scan.find("generationConfig")); gc.is_object())
        if (auto it = gc.find("maxOutputTokens"); it != gc.end()) info.max_output = positive_int(*it);
    return info;
  }
  if (!info.json_body) return info;
  if (auto m = value_of(body, scan.find("model")); m.is_string()) info.model = m.get<std::string>();
  if (auto s = value_of(body, scan.find("stream")); s.is_boolean()) info.stream = s.get<bool>();
  for (const char* key : {"max_completion_tokens", "max_tokens", "max_output_tokens"}) {
    if (auto v = positive_int(value_of(body, scan.find(key)))) {
      info.max_output = v;
      break;
    }
  }
  if (auto so = value_of(body, scan.find("stream_options")); so.is_object())
    if (auto iu = so.find("include_usage"); iu != so.end() && iu->is_boolean()) info.wants_stream_usage = iu->get<bool>();
  return info;
}

bool asks_for_websocket(std::string_view upgrade) {
  return text::ascii_lower(upgrade).find("websocket") != std::string::npos;
}

Endpoint classify_endpoint(Dialect dialect, std::string_view method, std::string_view rest) {
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  if (dialect == Dialect::google) {
    const std::size_t colon = rest.rfind(':');
    const std::string_view verb = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (verb == "countTokens" || verb == "countMessageTokens" || verb == "countTextTokens") return Endpoint::token_count;
  } else if (rest.ends_with("/messages/count_tokens") || rest.ends_with("/responses/input_tokens")) {
    return Endpoint::token_count;
  }
  if (method != "GET") return Endpoint::generation;
  // ".../models" or ".../models/<id>" (a Google id has no ":<method>").
  if (rest.ends_with("/models")) return Endpoint::model_list;
  const std::size_t slash = rest.rfind('/');
  if (slash != std::string_view::npos && slash > 0 && rest.substr(0, slash).ends_with("/models") &&
      rest.find(':', slash) == std::string_view::npos)
    return Endpoint::model_list;
  return Endpoint::generation;
}

bool should_add_stream_usage(std::string_view provider, std::string_view rest, const RequestInfo& info) {
  if (!info.stream || !info.json_body || info.wants_stream_usage) return false;
  // Providers known to accept stream_options; the others report usage in their last chunk.
  bool accepts = provider == "openai" || provider == "xai" || provider == "deepseek" || provider == "alibaba" ||
                 provider == "together" || provider == "openrouter";
  bool completions = rest.ends_with("/chat/completions") || rest.ends_with("/completions");
  return accepts && completions;
}

// The body is edited as text: everything the client sent stays byte for byte, key order and
// number spelling included, and nothing is re-serialised.
std::string add_stream_usage(std::string_view body) {
  ObjectScan scan = scan_object(body);
  if (!scan.ok) return {};
  if (const JsonMember* so = scan.find("stream_options")) {
    std::string_view value = body.substr(so->value_begin, so->value_end - so->value_begin);
    ObjectScan inner = scan_object(value, kMaxBodyNesting - 1);
    if (!inner.ok) return splice(body, so->value_begin, so->value_end, R"({"include_usage":true})");
    std::string edited;
    if (const JsonMember* iu = inner.find("include_usage")) {
      edited = splice(value, iu->value_begin, iu->value_end, "true");
    } else {
      edited = splice(value, inner.open + 1, inner.open + 1,
                      inner.members.empty() ? R"("include_usage":true)" : R"("include_usage":true,)");
    }
    return splice(body, so->value_begin, so->value_end, edited);
  }
  return splice(body, scan.open + 1, scan.open + 1,
                scan.members.empty() ? R"("stream_options":{"include_usage":true})"
                                     : R"("stream_options":{"include_usage":true},)");
}

std::string replace_body_model(std::string_view body, const std::string& model) {
  ObjectScan scan = scan_object(body);
  if (!scan.ok) return {};
  const std::string quoted = nlohmann::json(model).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out(body);
  bool any = false;
  // Every top-level "model", from the back so earlier spans stay valid.
  for (auto it = scan.members.rbegin(); it != scan.members.rend(); ++it) {
    if (it->key != "model") continue;
    out = splice(out, it->value_begin, it->value_end, quoted);
    any = true;
  }
  if (!any) out = splice(out, scan.open + 1, scan.open + 1, "\"model\":" + quoted + (scan.members.empty() ? "" : ","));
  return out;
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
