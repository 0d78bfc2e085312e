#include "http/route_guards.hpp"

#include <charconv>
#include <cstdio>

#include "http/route_json.hpp"
#include "security/request_guard.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

constexpr const char* kAllowHeaders = "X-Tarn-Mode, X-Tarn-Local-Token, X-Tarn-Client-Build, Content-Type, Cache-Control, Pragma";
constexpr const char* kAllowMethods = "GET, POST, PATCH, DELETE, OPTIONS";

bool is_stream_path(const std::string& path) { return path.rfind("/stream/", 0) == 0; }

const char* status_text(int status) {
  switch (status) {
    case 400: return "Bad request.";
    case 401: return "Missing or wrong local token.";
    case 403: return "Forbidden.";
    case 404: return "No such endpoint.";
    case 405: return "Method not allowed.";
    case 411: return "A request body needs a Content-Length.";
    case 413: return "Request body too large.";
    case 414: return "Request URI too long.";
    case 416: return "Range not satisfiable.";
    case 500: return "Internal error.";
    case 503: return "Service unavailable.";
    default: return "Request failed.";
  }
}

// Browsers mark what they send; SDKs and agents send none of these headers.
bool browser_cross_site_or_navigation(const Request& req) {
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if (site == "cross-site" || site == "same-site") return true;
  return req.get_header_value("Sec-Fetch-Mode") == "navigate" || req.has_header("Sec-Fetch-User") ||
         req.get_header_value("Sec-Fetch-Dest") == "document" || req.get_header_value("Sec-Fetch-Dest") == "iframe";
}

// True when the request is answered here (refused, or a preflight).
bool check_request(Request& req, Response& res, const GuardConfig& config) {
  req.mode = request_mode(req).value_or(Mode::live);
  // DNS rebinding: a page of another site that resolves its name to 127.0.0.1 still sends
  // its own name as Host.
  if (!host_allowed(req.get_header_value("Host"), config.port)) {
    reply_error(res, 403, "The Host header must name this local service (127.0.0.1, localhost or [::1] with its port).");
    return true;
  }
  // Browsers deliver simple cross-site requests without a preflight, so an unknown Origin
  // is refused before anything runs, not merely left without CORS headers.
  if (req.has_header("Origin") && !origin_permitted(req.path, req.get_header_value("Origin"), config.dev_origins)) {
    reply_error(res, 403, "Requests from this origin are not allowed.");
    return true;
  }
  if (req.method == "OPTIONS") {
    res.status = 204;
    if (req.has_header("Origin")) {
      res.set_header("Access-Control-Allow-Methods", kAllowMethods);
      res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
      res.set_header("Access-Control-Max-Age", "600");
    }
    return true;
  }
  // Nothing here is ranged; a list of ranges would only multiply an answer.
  if (req.get_header_value("Range").find(',') != std::string::npos) {
    reply_error(res, 416, "Range requests are not supported.");
    return true;
  }
  if (is_proxy_path(req.path)) {
    req.mode = Mode::live;  // proxied traffic is always live traffic
    // A page on any site can make the browser send a GET without Origin (an image, a
    // link); it must not spend the user's rate limits or reach a provider.
    if (browser_cross_site_or_navigation(req)) {
      reply_error(res, 403, "Browser requests from other sites and page navigations cannot use the API proxy.");
      return true;
    }
    return false;  // the caller's own provider credentials
  }
  if (!request_mode(req)) {
    reply_error(res, 400, "X-Tarn-Mode must be live, showcase or sandbox.");
    return true;
  }
  if (req.path != "/health" && !skips_local_token(req.path)) {
    std::string given = req.get_header_value(kTokenHeader);
    if (given.empty() && is_stream_path(req.path)) given = req.get_param_value("tarn_token");
    if (!token_matches(config.token, given)) {
      reply_error(res, 401, "This window is not authorized to talk to Tarn's local service.");
      return true;
    }
  }
  if (req.has_header("Transfer-Encoding")) {
    reply_error(res, 411, "A request body needs a Content-Length.");
    return true;
  }
  const std::string length = req.get_header_value("Content-Length");
  if (!length.empty()) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec != std::errc() || end != length.data() + length.size() || n > config.max_body) {
      reply_error(res, 413, "The request body is larger than " + std::to_string(config.max_body) + " bytes.");
      return true;
    }
  }
  return false;
}

void add_answer_headers(const Request& req, Response& res, const GuardConfig& config) {
  if (req.has_header("Origin") && origin_allowed(req.get_header_value("Origin"), config.dev_origins)) {
    res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    res.set_header("Access-Control-Expose-Headers", "X-Tarn-Mode");
    res.set_header("Vary", "Origin");
  }
  if (is_proxy_path(req.path)) {
    res.set_header(kModeHeader, "live");
    return;
  }
  res.set_header(kModeHeader, std::string(to_string(req.mode)));
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

bool is_proxy_path(const std::string& path) { return path == "/proxy" || path.rfind("/proxy/", 0) == 0; }

std::optional<Mode> request_mode(const Request& req) {
  if (req.has_header(kModeHeader)) return parse_mode(req.get_header_value(kModeHeader));
  if (req.has_param("mode")) return parse_mode(req.get_param_value("mode"));
  return Mode::live;
}

void install_guards(RouteTable& routes, const GuardConfig& config) {
  routes.set_guard([config](Request& req, Response& res) {
    const bool answered = check_request(req, res, config);
    // The server has read the whole declared body before this runs, so a refused request's
    // body can never be taken for a further request; the connection is closed all the same.
    if (answered && res.status >= 400) res.set_header("Connection", "close");
    return answered;
  });
  routes.set_answer_headers([config](const Request& req, Response& res) { add_answer_headers(req, res, config); });
  // Only the server's bare refusals get a "detail"; an answer with a body of its own or a
  // provider's answer (empty or not) goes out as it is.
  routes.set_error_page([](Response& res) { reply_error(res, res.status, status_text(res.status)); });
  routes.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "tarn-backend: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
    reply_error(res, 500, "Internal error; the change was not applied.");
  });
}

}  // namespace tarn::backend
