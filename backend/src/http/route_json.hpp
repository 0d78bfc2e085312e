#pragma once
// What route handlers share: JSON answers, body and query parsing with a "detail" naming the
// fault, the same rules and texts for every endpoint of the backend.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/message.hpp"

namespace tarn::backend {

inline constexpr const char* kModeHeader = "X-Tarn-Mode";
inline constexpr const char* kTokenHeader = "X-Tarn-Local-Token";

// The mode after the guards accepted it.
inline Mode mode_of(const Request& req) { return req.mode; }

// A request body as a JSON object with bounded nesting; nullopt with the refusal's text in
// `refusal` otherwise.
std::optional<nlohmann::json> parse_json_object(const std::string& body, std::string& refusal);

void reply(Response& res, int status, const nlohmann::json& body);
void reply_error(Response& res, int status, const std::string& detail);
// The body as a JSON object (nesting bounded); on failure answers 400 and returns nullopt.
std::optional<nlohmann::json> json_body(const Request& req, Response& res);
// An integer query parameter clamped to [lo, hi]; `fallback` when absent; nullopt (after a
// 400 answer) when present but not an integer.
std::optional<int> int_param(const Request& req, Response& res, const char* key, int fallback, int lo, int hi);
// The "source" query key: "live" (default) or "frontier"; nullopt after a 400 answer.
std::optional<Source> source_param(const Request& req, Response& res);
// Lower-case identifier [a-z0-9][a-z0-9._-]{0,63}.
bool valid_identifier(const std::string& s);

}  // namespace tarn::backend
