#include "server/route_table.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "server/httplib_mount.hpp"
#include "server/route_json.hpp"

namespace tarn::backend {
namespace {

TEST(RouteTable, MatchesInOrderWithCapturesAndKnowsOtherMethods) {
  RouteTable t;
  t.get(R"(/items/([a-z]+))", [](const RouteRequest&, RouteResponse& r) { r.status = 201; });
  t.get(R"(/items/(.*))", [](const RouteRequest&, RouteResponse& r) { r.status = 202; });
  std::vector<std::string> caps;
  const auto* e = t.match("GET", "/items/abc", caps);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pattern, R"(/items/([a-z]+))");
  EXPECT_EQ(caps, std::vector<std::string>{"abc"});
  e = t.match("GET", "/items/A1", caps);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(caps, std::vector<std::string>{"A1"});
  EXPECT_EQ(t.match("POST", "/items/abc", caps), nullptr);
  EXPECT_TRUE(t.path_known("/items/abc"));
  EXPECT_FALSE(t.path_known("/items"));  // whole-path match only
}

TEST(RouteTable, ServedThroughTheHttpLibraryWithHeadersQueryAndBody) {
  RouteTable t;
  t.post(R"(/echo/(\w+))", [](const RouteRequest& req, RouteResponse& res) {
    auto body = json_body(req, res);
    if (!body) return;
    res.set_header("X-Seen", req.header("x-custom"));
    reply(res, 200,
          nlohmann::json{{"capture", req.captures.at(0)}, {"q", req.param("q").value_or("-")},
                         {"mode", to_string(req.mode)}, {"n", (*body)["n"]}});
  });
  httplib::Server server;
  mount_routes(server, t);
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread th([&] { server.listen_after_bind(); });

  httplib::Client client("127.0.0.1", port);
  auto ok = client.Post("/echo/abc?q=1", httplib::Headers{{"X-Custom", "v"}, {"X-Tarn-Mode", "sandbox"}},
                        R"({"n":3})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("X-Seen"), "v");
  EXPECT_EQ(nlohmann::json::parse(ok->body),
            (nlohmann::json{{"capture", "abc"}, {"q", "1"}, {"mode", "sandbox"}, {"n", 3}}));

  auto bad = client.Post("/echo/abc", "[1]", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad->body)["detail"], "The request body must be a JSON object.");

  server.stop();
  th.join();
}

}  // namespace
}  // namespace tarn::backend
