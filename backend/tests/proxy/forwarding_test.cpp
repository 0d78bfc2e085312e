// The proxy in front of a local fake upstream, called with a real HTTP client.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_host.hpp"
#include "fake_upstream.hpp"
#include "proxy_front.hpp"
#include "raw_upstream.hpp"
#include "scripted_shared.hpp"
#include "test_support.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {
namespace {

using testing::FakeHost;
using testing::FakeUpstream;
using testing::stream_post;
using testing::wait_until;
constexpr const char* kSecret = "sk-secret-0123456789";

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyConfig config;
    config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
    config.upstream_overrides = {{"openai", upstream.base() + "/v1"}, {"anthropic", upstream.base()}, {"google", upstream.base()}};
    service = make_proxy_service(host, config);
    auto started = service->start();
    ASSERT_TRUE(started.ok()) << started.error();
    front = std::make_unique<testing::ProxyFront>(*service);
    port = front->port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    upstream.release();
    service->stop();
    front->stop();
    // No credential may reach a row or the feed.
    for (const auto& r : host.rows()) {
      EXPECT_EQ(r.endpoint.find(kSecret), std::string::npos);
      EXPECT_EQ(r.block_reason.find(kSecret), std::string::npos);
    }
    for (const auto& f : host.feed()) EXPECT_EQ(f.message.find(kSecret), std::string::npos);
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers auth() { return {{"Authorization", std::string("Bearer ") + kSecret}}; }
  backend::UsageRow last_row() {
    EXPECT_TRUE(wait_until([&] { return !host.rows().empty(); }));
    auto rows = host.rows();
    return rows.empty() ? backend::UsageRow{} : rows.back();
  }

  FakeUpstream upstream;
  FakeHost host;
  std::unique_ptr<ProxyService> service;
  std::unique_ptr<testing::ProxyFront> front;
  int port = 0;
};

TEST_F(Proxy, ForwardsCredentialsUnchangedAndStripsOurOwnHeaders) {
  httplib::Headers h = auth();
  h.emplace("X-Tarn-Project", "alpha");
  h.emplace("X-Tarn-Local-Token", "local-token-must-not-leave");
  h.emplace("Keep-Alive", "timeout=5");
  h.emplace("Connection", "X-Drop-Me");
  h.emplace("X-Drop-Me", "1");
  h.emplace("OpenAI-Organization", "org-1");
  auto res = client().Post("/proxy/openai/v1/chat/completions?tarn_token=local&x=1&tarn_token=again", h,
                           R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(nlohmann::json::parse(res->body)["choices"][0]["message"]["content"], "hi");

  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, std::string("Bearer ") + kSecret);
  EXPECT_EQ(seen[0].headers.count("OpenAI-Organization"), 1u);
  for (const char* gone : {"X-Tarn-Project", "X-Tarn-Local-Token", "Keep-Alive", "X-Drop-Me"})
    EXPECT_EQ(seen[0].headers.count(gone), 0u) << gone;

  backend::UsageRow row = last_row();
  EXPECT_EQ(row.provider, "openai");
  EXPECT_EQ(row.model, "gpt-test");
  EXPECT_EQ(row.project, "alpha");
  EXPECT_EQ(row.input_tokens, 600);
  EXPECT_EQ(row.cached_input_tokens, 400);
  EXPECT_EQ(row.output_tokens, 500);
  ASSERT_TRUE(row.cost_usd);
  EXPECT_NEAR(*row.cost_usd, 600 * 2e-6 + 400 * 0.5e-6 + 500 * 8e-6, 1e-12);
  EXPECT_FALSE(row.cost_estimated);
  EXPECT_EQ(row.status, 200);
  EXPECT_EQ(row.endpoint, "/proxy/openai/v1/chat/completions");
  EXPECT_EQ(row.capture, backend::CaptureMethod::proxy_request);

  // A second request, from a new client connection, reuses the kept-alive upstream connection.
  auto again = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(again);
  seen = upstream.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
}

TEST_F(Proxy, CapturesEveryShapePlainAndStreamed) {
  struct Case {
    const char* path;
    const char* body;
    std::int64_t input, output, cached, creation;
    std::optional<double> cost;
  } cases[] = {
      {"/proxy/anthropic/v1/messages", R"({"model":"claude-test-1","max_tokens":10})", 100, 50, 2000, 1000,
       100 * 3e-6 + 50 * 15e-6 + 2000 * 0.3e-6 + 1000 * 3.75e-6},
      {"/proxy/anthropic/v1/messages", R"({"model":"claude-test-1","max_tokens":10,"stream":true})", 100, 50, 2000, 1000,
       100 * 3e-6 + 50 * 15e-6 + 2000 * 0.3e-6 + 1000 * 3.75e-6},
      {"/proxy/google/v1beta/models/gemini-2.5-flash:generateContent", "{}", 1000, 1000, 0, 0, 1000 * 0.3e-6 + 1000 * 2.5e-6},
      {"/proxy/google/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse", "{}", 1000, 1000, 0, 0,
       1000 * 0.3e-6 + 1000 * 2.5e-6},
      {"/proxy/openai/v1/chat/completions", R"({"model":"gpt-test","stream":true})", 200, 100, 0, 0, 200 * 2e-6 + 100 * 8e-6},
      {"/proxy/openai/v1/chat/completions", R"({"model":"unknown-model"})", 600, 500, 400, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::size_t before = host.rows().size();
    auto res = client().Post(c.path, auth(), c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    ASSERT_TRUE(wait_until([&] { return host.rows().size() == before + 1; })) << c.path;
    backend::UsageRow row = host.rows().back();
    EXPECT_EQ(row.input_tokens, c.input) << c.path << c.body;
    EXPECT_EQ(row.output_tokens, c.output) << c.path << c.body;
    EXPECT_EQ(row.cached_input_tokens, c.cached) << c.path;
    EXPECT_EQ(row.cache_creation_tokens, c.creation) << c.path;
    ASSERT_EQ(row.cost_usd.has_value(), c.cost.has_value()) << c.path << c.body;
    if (c.cost) {
      EXPECT_NEAR(*row.cost_usd, *c.cost, 1e-12) << c.path;
    }
    EXPECT_FALSE(row.cost_estimated) << c.path << c.body;
  }
}

TEST_F(Proxy, AddsStreamUsageWithoutShowingTheClientTheExtraChunk) {
  auto res = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"gpt-test","stream":true})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.find("\"usage\""), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("data: [DONE]"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::parse(upstream.seen().back().body)["stream_options"]["include_usage"].get<bool>());

  auto asked = client().Post("/proxy/openai/v1/chat/completions", auth(),
                             R"({"model":"gpt-test","stream":true,"stream_options":{"include_usage":true}})", "application/json");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->body.find("\"usage\""), std::string::npos) << "a client that asked keeps its usage chunk";
}

TEST_F(Proxy, PassesUpstreamErrorsAndHeadersThrough) {
  auto res = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"error-429"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_NE(res->body.find("upstream says slow down"), std::string::npos);
  backend::UsageRow row = last_row();
  EXPECT_EQ(row.status, 429);
  EXPECT_EQ(row.cost_usd, 0.0);

  auto models = client().Get("/proxy/openai/v1/models", auth());
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  EXPECT_EQ(models->get_header_value("X-Upstream-Marker"), "models");
  EXPECT_TRUE(wait_until([&] { return host.rows().size() == 2; }));
  EXPECT_EQ(host.rows().back().cost_usd, 0.0) << "a listing costs nothing";

  // A billed call whose usage the proxy cannot read is unknown, never zero.
  auto upload = client().Post("/proxy/openai/v1/audio/transcriptions", auth(), "raw audio", "application/octet-stream");
  ASSERT_TRUE(upload);
  EXPECT_TRUE(wait_until([&] { return host.rows().size() == 3; }));
  EXPECT_FALSE(host.rows().back().cost_usd.has_value());
}

TEST_F(Proxy, MultipartFormsReachTheUpstreamWhole) {
  httplib::MultipartFormDataItems form{{"model", "gpt-test", "", ""}, {"file", "RIFF-audio-bytes", "a.wav", "audio/wav"}};
  auto res = client().Post("/proxy/openai/v1/audio/transcriptions", auth(), form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].files.size(), 2u);
  EXPECT_EQ(seen[0].files.count("file") ? seen[0].files.find("file")->second.content : "", "RIFF-audio-bytes");
  EXPECT_EQ(seen[0].files.count("file") ? seen[0].files.find("file")->second.filename : "", "a.wav");
  backend::UsageRow row = last_row();
  EXPECT_EQ(row.model, "gpt-test");
  EXPECT_TRUE(row.cost_estimated) << "no usage in the answer: the cost is an estimate, never a silent zero";
}

TEST_F(Proxy, FiftyConcurrentRequestsAgainstABudgetThatFitsThree) {
  ProxySettings s;
  s.enforced_limits_v1 = nlohmann::json::parse(R"({"global":{"budget":{"daily":{"enabled":true,"limit":0.03}}}})");
  host.set_settings(s);
  // Each request reserves 1000 output tokens at $8/M plus its input: just over $0.008, so
  // three fit under $0.03 and a fourth does not while the first three are still in flight.
  const std::string body = R"({"model":"hold","max_tokens":1000})";
  std::atomic<int> ok{0}, refused{0}, lost{0};
  std::mutex errors_mu;
  std::vector<std::string> errors;
  std::vector<std::thread> callers;
  for (int i = 0; i < 50; ++i)
    callers.emplace_back([&, i] {
      // Arrivals spread over about 100 ms: all fifty are in flight while the first three are
      // held.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
      httplib::Client c = client();
      c.set_read_timeout(120, 0);  // the admitted three wait for release()
      httplib::Result res = c.Post("/proxy/openai/v1/chat/completions", auth(), body, "application/json");
      if (res && res->status == 200) ++ok;
      if (res && res->status == 403) ++refused;
      if (!res) {
        ++lost;
        std::lock_guard lock(errors_mu);
        errors.push_back(httplib::to_string(res.error()));
      }
    });
  EXPECT_TRUE(wait_until([&] { return refused.load() + lost.load() == 47; }, std::chrono::milliseconds(60000)))
      << refused.load() << " refused, " << lost.load() << " lost";
  EXPECT_EQ(lost.load(), 0) << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(upstream.holding.load(), 3);
  upstream.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(refused.load(), 47);
}

TEST_F(Proxy, FirstStreamedBytesArriveBeforeTheUpstreamFinishes) {
  std::atomic<bool> got_first{false};
  std::thread caller([&] {
    httplib::Client c = client();
    EXPECT_TRUE(stream_post(c, "/proxy/openai/v1/chat/completions", auth(), R"({"model":"slow","stream":true})",
                            [&](std::string_view chunk) {
                              if (chunk.find("first") != std::string_view::npos) got_first = true;
                              return true;
                            }));
  });
  EXPECT_TRUE(wait_until([&] { return got_first.load(); })) << "the first chunk must not wait for the end";
  EXPECT_TRUE(host.rows().empty()) << "the upstream has not finished yet";
  upstream.release();
  caller.join();
  backend::UsageRow row = last_row();
  EXPECT_FALSE(row.cost_estimated);
  EXPECT_EQ(row.input_tokens, 200);
}

TEST_F(Proxy, ClientDisconnectStopsTheUpstreamAndStillLeavesARow) {
  {
    httplib::Client c = client();
    int chunks = 0;
    stream_post(c, "/proxy/openai/v1/chat/completions", auth(), R"({"model":"endless","stream":true})",
                [&](std::string_view) { return ++chunks < 3; });  // the client leaves after two chunks
  }
  EXPECT_TRUE(wait_until([&] { return upstream.endless_stopped.load(); })) << "the upstream must see the reader leave";
  int after = upstream.endless_chunks.load();
  backend::UsageRow row = last_row();
  EXPECT_TRUE(row.cost_estimated);
  EXPECT_GT(row.output_tokens, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(upstream.endless_chunks.load(), after);
}

TEST_F(Proxy, StopEndsStreamsInFlightAndKeepsTheirRows) {
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    httplib::Client c = client();
    stream_post(c, "/proxy/openai/v1/chat/completions", auth(), R"({"model":"endless","stream":true})",
                [](std::string_view) { return true; });
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return upstream.endless_chunks.load() > 2; }));
  service->stop();
  EXPECT_TRUE(wait_until([&] { return returned.load(); }, std::chrono::milliseconds(5000)));
  caller.join();
  EXPECT_TRUE(last_row().cost_estimated);
  auto late = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 502) << "after stop nothing is forwarded";
}

TEST_F(Proxy, MidStreamFailureIsVisibleAndEstimated) {
  auto res = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"broken","stream":true})", "application/json");
  EXPECT_FALSE(res && res->body.find("[DONE]") != std::string::npos);
  backend::UsageRow row = last_row();
  EXPECT_TRUE(row.cost_estimated);
}

// While the spend of a call could not be kept (a full disk has used up the journal's room), no
// call is sent: the client is told why and when to try again, and nothing is billed.
TEST_F(Proxy, CallsWhoseSpendCannotBeKeptAreRefusedUnsent) {
  host.set_rows_unkept("The disk is full.");
  auto res = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->get_header_value("Retry-After"), "30");
  const auto error = nlohmann::json::parse(res->body);
  EXPECT_EQ(error["error"]["code"], "tarn_spend_unrecordable");
  EXPECT_EQ(error["error"]["message"], "The disk is full.");
  EXPECT_TRUE(upstream.seen().empty());
  host.set_rows_unkept(std::nullopt);
  auto again = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(host.rows().size(), 1u);
}

TEST_F(Proxy, BlockedRequestsNeverReachTheUpstream) {
  ProxySettings s;
  s.kill_switch_active = true;
  host.set_settings(s);
  auto res = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(nlohmann::json::parse(res->body)["error"]["code"], "tarn_kill_switch");
  EXPECT_EQ(res->body.find(kSecret), std::string::npos);

  s.kill_switch_active = false;
  s.enforced_limits_v1 = nlohmann::json::parse(R"({"providers":{"anthropic":{"rpm":{"enabled":true,"limit":1}}}})");
  host.set_settings(s);
  auto one = client().Post("/proxy/anthropic/v1/messages", auth(), R"({"model":"claude-test-1","max_tokens":5})", "application/json");
  auto two = client().Post("/proxy/anthropic/v1/messages", auth(), R"({"model":"claude-test-1","max_tokens":5})", "application/json");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(two->status, 429);
  auto err = nlohmann::json::parse(two->body);
  EXPECT_EQ(err["type"], "error");
  EXPECT_NE(err["error"]["message"].get<std::string>().find("Provider anthropic rpm limit of 1"), std::string::npos);

  EXPECT_EQ(upstream.seen().size(), 1u);
  auto rows = host.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].blocked);
  EXPECT_FALSE(rows[1].blocked);
  EXPECT_TRUE(rows[2].blocked);
  EXPECT_EQ(rows[2].status, 429);
  EXPECT_EQ(host.feed().size(), 2u);
}

// Counting an input and listing or describing models are free: forwarded under a budget that
// no generation fits, recorded at no cost and without the counted tokens.
TEST_F(Proxy, TokenCountsAndModelListsAreFreeUnderAnyBudget) {
  ProxySettings s;
  s.enforced_limits_v1 = nlohmann::json::parse(R"({"global":{"budget":{"daily":{"enabled":true,"limit":0.001}}}})");
  host.set_settings(s);
  struct Call {
    const char* method;
    const char* path;
    const char* body;
  } calls[] = {
      {"POST", "/proxy/anthropic/v1/messages/count_tokens", R"({"model":"claude-test-1","messages":[]})"},
      {"POST", "/proxy/openai/v1/responses/input_tokens", R"({"model":"gpt-test","input":"hi"})"},
      {"POST", "/proxy/google/v1beta/models/gemini-2.5-flash:countTokens", R"({"contents":[]})"},
      {"GET", "/proxy/google/v1beta/models/gemini-2.5-flash", ""},
      {"GET", "/proxy/openai/v1/models", ""},
  };
  for (const Call& c : calls) {
    auto res = std::string(c.method) == "GET" ? client().Get(c.path, auth())
                                              : client().Post(c.path, auth(), c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path << " " << res->body;
  }
  ASSERT_TRUE(wait_until([&] { return host.rows().size() == std::size(calls); }));
  for (const auto& r : host.rows()) {
    EXPECT_FALSE(r.blocked) << r.endpoint << " " << r.block_reason;
    ASSERT_TRUE(r.cost_usd.has_value()) << r.endpoint;
    EXPECT_EQ(*r.cost_usd, 0.0) << r.endpoint;
    EXPECT_EQ(r.input_tokens + r.output_tokens + r.cached_input_tokens + r.cache_creation_tokens, 0) << r.endpoint;
    EXPECT_FALSE(r.cost_estimated) << r.endpoint;
  }
  // A generation still reserves its output ceiling (2000 tokens, $0.03) and is refused.
  auto gen = client().Post("/proxy/anthropic/v1/messages", auth(), R"({"model":"claude-test-1","messages":[]})",
                           "application/json");
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->status, 403);
  EXPECT_EQ(upstream.seen().size(), std::size(calls));

  // Only dollar limits are shared, so a free call is never asked of the shared ledger (this one
  // never answers: a call that asked it would hang).
  testing::ScriptedShared shared;
  ProxyConfig config;
  config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
  config.upstream_overrides = {{"openai", upstream.base() + "/v1"}, {"anthropic", upstream.base()}, {"google", upstream.base()}};
  config.shared = &shared;
  auto with_shared = make_proxy_service(host, config);
  ASSERT_TRUE(with_shared->start().ok());
  testing::ProxyFront shared_front(*with_shared);
  httplib::Client c("127.0.0.1", shared_front.port());
  c.set_read_timeout(10, 0);
  for (const Call& call : calls) {
    auto res = std::string(call.method) == "GET" ? c.Get(call.path, auth()) : c.Post(call.path, auth(), call.body, "application/json");
    ASSERT_TRUE(res) << call.path;
    EXPECT_EQ(res->status, 200) << call.path << " " << res->body;
  }
  EXPECT_EQ(shared.asked(), 0u);
  shared_front.stop();
}

// A WebSocket handshake is never sent on as a plain request and never a row: where no provider
// offers one the proxy answers 426 at once, and a provider that declines one has its answer
// passed on. Refused by a kill switch or not.
TEST_F(Proxy, AWebSocketHandshakeIsNeitherForwardedAsARequestNorRecorded) {
  const httplib::Headers upgrade{{"Authorization", std::string("Bearer ") + kSecret}, {"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (bool kill : {false, true}) {
    ProxySettings s;
    s.kill_switch_active = kill;
    host.set_settings(s);
    auto res = client().Get("/proxy/anthropic/v1/messages", upgrade);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 426);
    EXPECT_EQ(nlohmann::json::parse(res->body)["error"]["type"], "invalid_request_error");
    auto declined = client().Get("/proxy/openai/v1/responses", upgrade);  // this upstream has no WebSocket
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->status, 404);
  }
  host.set_settings(ProxySettings{});
  auto after = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(after);
  ASSERT_TRUE(wait_until([&] { return !host.rows().empty(); }));
  EXPECT_EQ(upstream.seen().size(), 1u);
  EXPECT_EQ(host.rows().size(), 1u);
  EXPECT_EQ(host.rows()[0].status, after->status);
}

TEST_F(Proxy, ObserveForwardsAndCounts) {
  ProxySettings s;
  s.enforced_limits_v1 = nlohmann::json::parse(
      R"({"global":{"rpm":{"enabled":true,"limit":1}},"flight_rules":{"action_mode":"observe"}})");
  host.set_settings(s);
  for (int i = 0; i < 2; ++i) {
    auto res = client().Post("/proxy/openai/v1/chat/completions", auth(), R"({"model":"gpt-test"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  ASSERT_TRUE(wait_until([&] { return host.rows().size() == 2; }));
  EXPECT_FALSE(host.rows()[0].observed);
  EXPECT_TRUE(host.rows()[1].observed);
  ASSERT_EQ(host.flights().size(), 1u);
  EXPECT_EQ(host.flights()[0].first, FlightEvent::observed);
}

}  // namespace
}  // namespace tarn::proxy

namespace tarn::proxy {
namespace {

TEST_F(Proxy, RerouteRewritesTheModelOnceAndReportsScopeSpend) {
  ProxySettings s;
  s.enforced_limits_v1 = nlohmann::json::parse(R"({
    "providers":{"openai":{"models":{"gpt-test":{"budget":{"daily":{"enabled":true,"limit":0.01}}}}}},
    "flight_rules":{"action_mode":"reroute_same_provider_model","provider_fallback_models":{"openai":"gpt-mini"}}})");
  host.set_settings(s);
  // max_tokens keeps the reservation (about $0.0001) under the $0.01 limit.
  const char* body = R"({"model":"gpt-test","max_tokens":5})";
  auto first = client().Post("/proxy/openai/v1/chat/completions", auth(), body, "application/json");
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_until([&] { return host.rows().size() == 1; }));  // $0.0054 spent on gpt-test
  auto second = client().Post("/proxy/openai/v1/chat/completions", auth(), body, "application/json");
  ASSERT_TRUE(second);
  ASSERT_TRUE(wait_until([&] { return host.rows().size() == 2; }));
  auto third = client().Post("/proxy/openai/v1/chat/completions", auth(), body, "application/json");
  ASSERT_TRUE(third);
  ASSERT_TRUE(wait_until([&] { return host.rows().size() == 3; }));
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(third->status, 200);

  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(seen[0].body)["model"], "gpt-test");
  EXPECT_EQ(nlohmann::json::parse(seen[1].body)["model"], "gpt-test");  // 0.0054 + reservation still fits
  EXPECT_EQ(nlohmann::json::parse(seen[2].body)["model"], "gpt-mini");
  EXPECT_EQ(host.rows()[2].model, "gpt-mini");
  ASSERT_EQ(host.flights().size(), 1u);
  EXPECT_EQ(host.flights()[0].first, FlightEvent::reroute_executed);

  nlohmann::json spend = service->enforced_scope_spend();
  ASSERT_TRUE(spend.contains("Provider openai Model gpt-test daily")) << spend.dump();
  const auto& item = spend["Provider openai Model gpt-test daily"];
  EXPECT_NEAR(item["spend_usd"].get<double>(), 2 * 0.0054, 1e-12);
  EXPECT_EQ(item["known_rows"], 2);
  EXPECT_EQ(item["window"], "rolling_24_hours");
}

// A history that has used up a $5 daily openai budget; the upstream is never reachable, so a
// request that gets forwarded fails with 502.
ProxyConfig spent_daily_budget(FakeHost& host) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  host.history = {SpendSample{now - 3'600'000, "openai", "gpt-test", std::nullopt, 5.0, 100}};
  ProxySettings s;
  s.enforced_limits_v1 = nlohmann::json::parse(R"({"providers":{"openai":{"budget":{"daily":{"enabled":true,"limit":5}}}}})");
  host.set_settings(s);
  ProxyConfig config;
  config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
  config.upstream_overrides["openai"] = "http://127.0.0.1:1/v1";
  return config;
}

// The service's routes on an ephemeral port, stopped (service, then server) on destruction.
struct Serving {
  explicit Serving(ProxyService& s) : service(s), front(s), port(front.port()) {}
  ~Serving() {
    service.stop();
    front.stop();
  }
  ProxyService& service;
  testing::ProxyFront front;
  int port = 0;
};

TEST(ProxyStart, SeedsTheLedgerFromRecordedSpend) {
  FakeHost host;
  auto service = make_proxy_service(host, spent_daily_budget(host));
  ASSERT_TRUE(service->start().ok());
  int status = 0;
  std::string body;
  {
    Serving serving(*service);
    httplib::Client c("127.0.0.1", serving.port);
    auto res = c.Post("/proxy/openai/v1/chat/completions", R"({"model":"gpt-test"})", "application/json");
    ASSERT_TRUE(res);
    status = res->status;
    body = res->body;
  }
  EXPECT_EQ(status, 403);
  EXPECT_NE(body.find("Provider openai daily budget limit of $5.00 is reached"), std::string::npos) << body;
}

// The history is read after the server starts answering; a request that arrives first waits
// for it and is judged on the full history, or is refused unsent when it takes too long.
TEST(ProxyStart, RequestsBeforeTheSeedWaitForItOrAreRefusedUnsent) {
  for (const bool seeded_in_time : {true, false}) {
    SCOPED_TRACE(seeded_in_time ? "seeded while the request waits" : "never seeded");
    FakeHost host;
    ProxyConfig config = spent_daily_budget(host);
    config.seed_wait = seeded_in_time ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(200);
    auto service = make_proxy_service(host, config);
    ASSERT_TRUE(service->prepare().ok());
    int status = 0;
    std::string body;
    {
      Serving serving(*service);
      std::thread caller([&] {
        httplib::Client c("127.0.0.1", serving.port);
        c.set_read_timeout(60, 0);
        if (auto r = c.Post("/proxy/openai/v1/chat/completions", R"({"model":"gpt-test"})", "application/json")) {
          status = r->status;
          body = r->body;
        }
      });
      if (seeded_in_time) {
        EXPECT_TRUE(wait_until([&] { return host.settings_reads.load() > 0; })) << "the request never arrived";
        service->seed_ledger();
      }
      caller.join();
    }
    if (seeded_in_time) {
      EXPECT_EQ(status, 403) << body;
      EXPECT_NE(body.find("daily budget limit of $5.00 is reached"), std::string::npos) << body;
    } else {
      EXPECT_EQ(status, 502) << body;
      EXPECT_NE(body.find("has not loaded its spend history"), std::string::npos) << body;
    }
  }
}

TEST(ProxyStart, RefusesABadCatalogueOrUpstream) {
  FakeHost host;
  ProxyConfig config;
  config.catalogue_path = "/nonexistent/models.json";
  EXPECT_FALSE(make_proxy_service(host, config)->start().ok());
  config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
  config.upstream_overrides["openai"] = "ftp://example.com";
  auto started = make_proxy_service(host, config)->start();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find("openai"), std::string::npos);
}

namespace faults {

using testing::RawUpstream;

std::string chunk(const std::string& s) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", s.size());
  return size + s + "\r\n";
}
const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kFirstEvent = chunk(
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":42,\"output_tokens\":1}}}\n\n");
const std::string kOverloaded = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";

// The provider's side of each fault, and what the client and the row must show.
TEST(ProxyFaults, StallsResetsRefusalsAndLeavingClientsEndTheUpstreamAndSettleWhatWasSeen) {
  enum class After { hold, reset, close };
  struct Case {
    const char* name;
    bool stream;
    std::string answer;  // written once the request is read
    After after;
    std::chrono::milliseconds read_timeout;
    bool client_leaves;
    int status;           // what the client sees; 0 = a stream cut after its first event
    const char* body;     // a part of the body the client must see
    std::int64_t input;   // tokens on the row
    bool estimated;
  };
  const std::vector<Case> cases{
      {"client leaves while the provider is silent", true, kStreamHead + kFirstEvent, After::hold,
       std::chrono::milliseconds(60000), true, 0, "message_start", 42, true},
      {"provider stalls past the deadline", true, kStreamHead + kFirstEvent, After::hold,
       std::chrono::milliseconds(300), false, 0, "message_start", 42, true},
      {"provider resets mid-stream", true, kStreamHead + kFirstEvent, After::reset, std::chrono::milliseconds(60000),
       false, 0, "message_start", 42, true},
      {"provider resets mid-answer", false, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 90\r\n\r\n{\"id\":",
       After::reset, std::chrono::milliseconds(60000), false, 502, "could not reach the anthropic API", 0, true},
      {"provider error on a stream passes through", true,
       "HTTP/1.1 529 Overloaded\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kOverloaded.size()) +
           "\r\n\r\n" + kOverloaded,
       After::close, std::chrono::milliseconds(60000), false, 529, kOverloaded.c_str(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> upstream_closed{false};
    RawUpstream upstream([&](int fd) {
      RawUpstream::send_all(fd, c.answer);
      if (c.after == After::reset) return RawUpstream::reset(fd);
      if (c.after == After::close) return;
      upstream_closed = RawUpstream::closed_by_peer(fd, std::chrono::milliseconds(15000));
    });
    FakeHost host;
    ProxyConfig config;
    config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
    config.upstream_overrides["anthropic"] = upstream.base();
    config.read_timeout = c.read_timeout;
    auto service = make_proxy_service(host, config);
    ASSERT_TRUE(service->start().ok());
    Serving serving(*service);
    httplib::Client client("127.0.0.1", serving.port);
    client.set_read_timeout(30, 0);
    const std::string body = std::string(R"({"model":"claude-test-1","max_tokens":10,"stream":)") + (c.stream ? "true" : "false") + "}";
    std::string seen;
    int status = 0;
    bool whole = false;
    if (c.stream) {
      httplib::Request req;
      req.method = "POST";
      req.path = "/proxy/anthropic/v1/messages";
      req.headers = {{"Content-Type", "application/json"}, {"x-api-key", "k"}};
      req.body = body;
      req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
        seen.append(d, n);
        return !c.client_leaves;
      };
      auto res = client.send(req);
      whole = static_cast<bool>(res);
      if (res) status = res->status;
    } else {
      auto res = client.Post("/proxy/anthropic/v1/messages", {{"x-api-key", "k"}}, body, "application/json");
      ASSERT_TRUE(res);
      whole = true;
      status = res->status;
      seen = res->body;
    }
    EXPECT_NE(seen.find(c.body), std::string::npos) << seen;
    if (c.status == 0) {
      EXPECT_FALSE(whole) << "a cut stream must not look complete";
    } else {
      EXPECT_EQ(status, c.status);
    }
    if (c.after == After::hold) {
      EXPECT_TRUE(wait_until([&] { return upstream_closed.load(); }, std::chrono::milliseconds(15000)))
          << "the proxy must close the provider's connection";
    }
    ASSERT_TRUE(wait_until([&] { return !host.rows().empty(); }));
    const backend::UsageRow row = host.rows().back();
    EXPECT_EQ(row.input_tokens, c.input);
    EXPECT_EQ(row.cost_estimated, c.estimated);
    if (c.status) {
      EXPECT_EQ(row.status, c.status);
    }
  }
}

TEST(ProxyFaults, ARefusedConnectionAnswers502InTheProvidersFormatAndNothingIsBilled) {
  FakeHost host;
  ProxyConfig config;
  config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
  config.upstream_overrides["openai"] = "http://127.0.0.1:1/v1";  // nothing listens on port 1
  auto service = make_proxy_service(host, config);
  ASSERT_TRUE(service->start().ok());
  Serving serving(*service);
  httplib::Client client("127.0.0.1", serving.port);
  auto res = client.Post("/proxy/openai/v1/chat/completions", R"({"model":"gpt-test"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->get_header_value("X-Tarn-Blocked"), "error");
  const auto error = nlohmann::json::parse(res->body);
  EXPECT_NE(error["error"]["message"].get<std::string>().find("could not reach the openai API"), std::string::npos) << res->body;
  ASSERT_TRUE(wait_until([&] { return !host.rows().empty(); }));
  const backend::UsageRow row = host.rows().back();
  EXPECT_EQ(row.status, 502);
  ASSERT_TRUE(row.cost_usd);
  EXPECT_EQ(*row.cost_usd, 0.0) << "a request that never reached the provider costs nothing";
}

}  // namespace faults

}  // namespace
}  // namespace tarn::proxy
