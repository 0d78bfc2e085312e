#include "http/route_table.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "http/route_json.hpp"
#include "server/event_server.hpp"

namespace tarn::backend {
namespace {

TEST(RouteTable, MatchesInOrderWithCapturesAndKnowsOtherMethods) {
  RouteTable t;
  t.get(R"(/items/([a-z]+))", [](const Request&, Response& r) { r.status = 201; });
  t.get(R"(/items/(.*))", [](const Request&, Response& r) { r.status = 202; });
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

// Plain paths and "<path>(/.*)?" are matched without the regex: the same answers, groups
// included, as the regex gives.
TEST(RouteTable, PatternsMatchedWithoutTheRegexAgreeWithIt) {
  const std::vector<std::string> patterns{"/health", "/proxy/openai(/.*)?", R"(/credits/([^/]+))", "/a.b"};
  const std::vector<std::string> paths{"/health", "/health/", "/healthz", "/proxy/openai", "/proxy/openai/",
                                       "/proxy/openai/v1/chat", "/proxy/openaix", "/proxy/open", "/proxy/openai/a\nb",
                                       "/credits/x", "/credits/x/y", "/a.b", "/axb", ""};
  RouteTable t;
  for (const auto& p : patterns) t.get(p, [](const Request&, Response&) {});
  for (const auto& e : t.entries()) {
    for (const auto& path : paths) {
      RouteTable one;
      one.get(e.pattern, [](const Request&, Response&) {});
      std::vector<std::string> caps;
      const bool got = one.match("GET", path, caps) != nullptr;
      std::smatch m;
      const bool want = std::regex_match(path, m, std::regex(e.pattern));
      EXPECT_EQ(got, want) << e.pattern << " on " << path;
      if (got && want) {
        std::vector<std::string> groups;
        for (std::size_t i = 1; i < m.size(); ++i) groups.push_back(m[i].str());
        EXPECT_EQ(caps, groups) << e.pattern << " on " << path;
      }
    }
  }
}

TEST(RouteTable, ServedByTheServerWithHeadersQueryAndBody) {
  RouteTable t;
  t.post(R"(/echo/(\w+))", [](const Request& req, Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    res.set_header("X-Seen", req.header("x-custom"));
    reply(res, 200,
          nlohmann::json{{"capture", req.captures.at(0)}, {"q", req.param("q").value_or("-")},
                         {"mode", to_string(req.mode)}, {"n", (*body)["n"]}});
  });
  t.set_guard([](Request& req, Response&) {
    req.mode = parse_mode(req.get_header_value("X-Tarn-Mode")).value_or(Mode::live);
    return false;
  });
  EventServer server(t);
  const int port = server.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread th([&] { server.run(); });

  httplib::Client client("127.0.0.1", port);
  client.set_url_encode(false);
  auto ok = client.Post("/echo/abc?q=1+2", httplib::Headers{{"X-Custom", "v"}, {"X-Tarn-Mode", "sandbox"}},
                        R"({"n":3})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("X-Seen"), "v");
  EXPECT_EQ(nlohmann::json::parse(ok->body),
            (nlohmann::json{{"capture", "abc"}, {"q", "1 2"}, {"mode", "sandbox"}, {"n", 3}}));

  auto bad = client.Post("/echo/abc", "[1]", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad->body)["detail"], "The request body must be a JSON object.");

  server.stop();
  th.join();
}

}  // namespace
}  // namespace tarn::backend
