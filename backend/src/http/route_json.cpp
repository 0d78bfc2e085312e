#include "http/route_json.hpp"

#include <algorithm>
#include <charconv>

#include "settings/policy_projection.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;
constexpr std::size_t kMaxDepth = 64;

}  // namespace

void reply(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void reply_error(Response& res, int status, const std::string& detail) { reply(res, status, json{{"detail", detail}}); }

std::optional<json> parse_json_object(const std::string& body, std::string& refusal) {
  if (body.empty()) {
    refusal = "The request body must be a JSON object.";
    return std::nullopt;
  }
  // The parser itself recurses; the body size is bounded by the guards (1 MiB), and the
  // depth is checked before anything walks the value.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    refusal = "The request body is not valid JSON.";
    return std::nullopt;
  }
  if (nesting_exceeds(j, kMaxDepth)) {
    refusal = "The request body nests deeper than " + std::to_string(kMaxDepth) + " levels.";
    return std::nullopt;
  }
  if (!j.is_object()) {
    refusal = "The request body must be a JSON object.";
    return std::nullopt;
  }
  return j;
}

std::optional<json> json_body(const Request& req, Response& res) {
  std::string refusal;
  auto j = parse_json_object(req.body, refusal);
  if (!j) reply_error(res, 400, refusal);
  return j;
}

std::optional<int> int_param(const Request& req, Response& res, const char* key, int fallback, int lo, int hi) {
  const auto v = req.param(key);
  if (!v) return fallback;
  int n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) {
    reply_error(res, 400, std::string(key) + " must be an integer");
    return std::nullopt;
  }
  return std::clamp(n, lo, hi);
}

std::optional<Source> source_param(const Request& req, Response& res) {
  const auto v = req.param("source");
  if (!v || *v == "live") return Source::api;
  if (*v == "frontier") return Source::frontier;
  reply_error(res, 400, "source must be live or frontier");
  return std::nullopt;
}

bool valid_identifier(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '.' || c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarn::backend
