#pragma once
// Calls a RouteTable the way the HTTP layer does, after its guards, without a socket.
#include <string>

#include <nlohmann/json.hpp>

#include "server/route_table.hpp"

namespace tarn::backend::testing {

struct Called {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};

inline Called call(const RouteTable& routes, const std::string& method, const std::string& path,
                   const nlohmann::json& body = nullptr, Mode mode = Mode::live) {
  RouteRequest req;
  req.method = method;
  req.path = path;
  req.mode = mode;
  if (!body.is_null()) req.body = body.dump();
  RouteResponse res;
  const auto* e = routes.match(method, path, req.captures);
  if (!e) return {404, nullptr, ""};
  e->handler(req, res);
  return {res.status, nlohmann::json::parse(res.body, nullptr, false), res.body};
}

}  // namespace tarn::backend::testing
