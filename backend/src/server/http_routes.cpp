#include "server/http_routes.hpp"

namespace tarn::backend {

HttpRoutes& HttpRoutes::add(const std::string& method, const std::string& pattern, Handler h, bool slow) {
  routes_.push_back(Route{method, std::regex(pattern), std::move(h), nullptr, slow});
  any_slow_ = any_slow_ || slow;
  return *this;
}

HttpRoutes& HttpRoutes::add_async(const std::string& method, const std::string& pattern, AsyncHandler h) {
  routes_.push_back(Route{method, std::regex(pattern), nullptr, std::move(h), false});
  any_async_ = true;
  return *this;
}

bool HttpRoutes::is_slow(const std::string& method, const std::string& path) const {
  if (!any_slow_) return false;
  const std::string& m = method == "HEAD" ? std::string("GET") : method;
  for (const Route& r : routes_)
    if (r.method == m && std::regex_match(path, r.re)) return r.slow;
  return false;
}

void HttpRoutes::dispatch(httplib::Request& req, httplib::Response& res, bool close_connection,
                          const AsyncHandler** async) const {
  res.status = -1;
  try {
    bool handled = pre_ && pre_(req, res) == HandlerResponse::Handled;
    if (!handled) {
      const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
      for (const Route& r : routes_) {
        if (r.method != method || !std::regex_match(req.path, req.matches, r.re)) continue;
        handled = true;
        if (r.async) {
          if (async) {
            *async = &r.async;
            return;
          }
          res.status = 500;
          break;
        }
        r.handler(req, res);
        break;
      }
    }
    if (res.status == -1) res.status = handled ? 200 : 404;
  } catch (...) {
    res.status = 500;
    if (exception_) exception_(req, res, std::current_exception());
  }
  finish(req, res, close_connection);
}

void HttpRoutes::refuse_unread(httplib::Request& req, httplib::Response& res, int status) const {
  res.status = -1;
  const bool refused = pre_ && pre_(req, res) == HandlerResponse::Handled && res.status >= 400;
  if (!refused) {
    res = httplib::Response();
    res.status = status;
  }
  finish(req, res, true);
}

void HttpRoutes::finish(const httplib::Request& req, httplib::Response& res, bool close_connection) const {
  if (res.status >= 400 && error_) error_(req, res);
  if (close_connection) {
    res.set_header("Connection", "close");
  } else {
    res.set_header("Keep-Alive", "timeout=5, max=1000");
  }
  const bool has_content = !res.body.empty() || res.content_length_ > 0 || res.content_provider_;
  if (!res.has_header("Content-Type") && has_content) res.set_header("Content-Type", "text/plain");
  if (!res.has_header("Content-Length") && !has_content) res.set_header("Content-Length", "0");
  if (!res.has_header("Accept-Ranges") && req.method == "HEAD") res.set_header("Accept-Ranges", "bytes");
  if (post_) post_(req, res);
}

}  // namespace tarn::backend
