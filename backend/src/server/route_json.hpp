#pragma once
// JSON answers and request parsing for handlers written against the route interface; the
// same rules and texts as every other endpoint of the backend.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/route_table.hpp"

namespace tarn::backend {

// A request body as a JSON object with bounded nesting; nullopt with the refusal's text in
// `refusal` otherwise. Every route that reads a body uses it, whichever layer serves it.
std::optional<nlohmann::json> parse_json_object(const std::string& body, std::string& refusal);

void reply(RouteResponse& res, int status, const nlohmann::json& body);
void reply_error(RouteResponse& res, int status, const std::string& detail);
// The body as a JSON object (nesting bounded); on failure answers 400 and returns nullopt.
std::optional<nlohmann::json> json_body(const RouteRequest& req, RouteResponse& res);
// An integer query parameter clamped to [lo, hi]; `fallback` when absent; nullopt (after a
// 400 answer) when present but not an integer.
std::optional<int> int_param(const RouteRequest& req, RouteResponse& res, const char* key, int fallback, int lo, int hi);

}  // namespace tarn::backend
