#pragma once
// What every route shares: the configuration of the request guards, the effective mode of a
// request, JSON answers and body parsing with a "detail" naming the fault.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/http_routes.hpp"
#include "storage/usage_row.hpp"

namespace tarn::backend {

struct GuardConfig {
  int port = 0;
  std::string token;                      // empty: every token-guarded request is refused
  std::vector<std::string> dev_origins;   // besides "tarn://localhost"
  std::size_t max_body = 1u << 20;        // for everything but the proxy paths
};

// Host, Origin, CORS preflight, mode, token and body-size checks before any route runs, and
// the headers every answer carries ("X-Tarn-Mode", CORS, no caching).
void install_guards(HttpRoutes& server, const GuardConfig& config);

inline constexpr const char* kModeHeader = "X-Tarn-Mode";
inline constexpr const char* kTokenHeader = "X-Tarn-Local-Token";


bool is_proxy_path(const std::string& path);

// "X-Tarn-Mode", else the "mode" query key, else live; nullopt when the given text is not a mode.
std::optional<Mode> request_mode(const httplib::Request& req);
// The mode after the guards accepted it.
Mode mode_of(const httplib::Request& req);

void reply(httplib::Response& res, int status, const nlohmann::json& body);
void reply_error(httplib::Response& res, int status, const std::string& detail);
// The body as a JSON object; on failure answers 400 and returns nullopt.
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res);
// An integer query parameter clamped to [lo, hi]; `fallback` when absent; nullopt (after a
// 400 answer) when present but not an integer.
std::optional<int> int_param(const httplib::Request& req, httplib::Response& res, const char* key, int fallback, int lo,
                             int hi);
// The "source" query key: "live" (default) or "frontier"; nullopt after a 400 answer.
std::optional<Source> source_param(const httplib::Request& req, httplib::Response& res);
// Lower-case identifier [a-z0-9][a-z0-9._-]{0,63}.
bool valid_identifier(const std::string& s);

}  // namespace tarn::backend
