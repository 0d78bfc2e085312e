#pragma once
// Calls a RouteTable's handler the way the server does after its guards, without a socket.
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/route_table.hpp"

namespace tarn::backend::testing {

struct Called {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};

// 404 when no route matches.
inline Called call(const RouteTable& routes, const std::string& method, const std::string& path,
                   const nlohmann::json& body = nullptr, Mode mode = Mode::live) {
  Request req;
  req.method = method;
  req.path = path;
  req.mode = mode;
  if (!body.is_null()) req.body = body.dump();
  Response res;
  const auto* e = routes.match(req);
  if (!e) return {404, nullptr, ""};
  e->handler(req, res);
  return {res.status, nlohmann::json::parse(res.body, nullptr, false), res.body};
}

// With a query; a path no route matches fails the test.
inline std::pair<int, nlohmann::json> call_route(const RouteTable& routes, const std::string& method, const std::string& path,
                                                 const nlohmann::json& body = nullptr,
                                                 std::multimap<std::string, std::string> query = {}, Mode mode = Mode::live) {
  Request req;
  req.method = method;
  req.path = path;
  req.mode = mode;
  req.body = body.is_null() ? "" : body.dump();
  req.params.insert(query.begin(), query.end());
  Response res;
  const auto* entry = routes.match(req);
  EXPECT_NE(entry, nullptr) << method << " " << path;
  if (!entry) return {0, nullptr};
  entry->handler(req, res);
  return {res.status, nlohmann::json::parse(res.body, nullptr, false)};
}

}  // namespace tarn::backend::testing
