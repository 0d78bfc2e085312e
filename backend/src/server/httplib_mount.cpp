#include "server/httplib_mount.hpp"

#include <algorithm>
#include <cctype>

#include "server/http_support.hpp"

namespace tarn::backend {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

RouteRequest to_route_request(const httplib::Request& req) {
  RouteRequest out;
  out.method = req.method;
  out.path = req.path;
  out.body = req.body;
  out.mode = mode_of(req);
  for (std::size_t i = 1; i < req.matches.size(); ++i) out.captures.push_back(req.matches[i].str());
  for (const auto& [k, v] : req.headers) out.headers.emplace(lower(k), v);
  for (const auto& [k, v] : req.params) out.query.emplace(k, v);
  return out;
}

void from_route_response(RouteResponse&& r, httplib::Response& res) {
  res.status = r.status;
  for (auto& [k, v] : r.headers) res.set_header(k, v);
  res.set_content(std::move(r.body), r.content_type);
}

httplib::Server::Handler adapter_of(const RouteTable::Entry& e) {
  const RouteHandler* h = &e.handler;
  return [h](const httplib::Request& req, httplib::Response& res) {
    RouteResponse out;
    (*h)(to_route_request(req), out);
    from_route_response(std::move(out), res);
  };
}

}  // namespace

void mount_routes(httplib::Server& server, const RouteTable& table) {
  for (const RouteTable::Entry& e : table.entries()) {
    if (e.method == "GET") server.Get(e.pattern, adapter_of(e));
    else if (e.method == "POST") server.Post(e.pattern, adapter_of(e));
    else if (e.method == "PUT") server.Put(e.pattern, adapter_of(e));
    else if (e.method == "PATCH") server.Patch(e.pattern, adapter_of(e));
    else if (e.method == "DELETE") server.Delete(e.pattern, adapter_of(e));
  }
}

void mount_routes(HttpRoutes& server, const RouteTable& table) {
  for (const RouteTable::Entry& e : table.entries()) server.add(e.method, e.pattern, adapter_of(e), e.slow);
}

}  // namespace tarn::backend
