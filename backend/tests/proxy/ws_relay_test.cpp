// The proxy relaying the Responses API over a WebSocket: a Beast client on one side, a Beast
// provider on the other that answers each "response.create" with a response's events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/self_signed.hpp"
#include "fake_host.hpp"
#include "proxy_front.hpp"
#include "scripted_shared.hpp"
#include "test_support.hpp"
#include "ws_peers.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {
namespace {

using nlohmann::json;
using testing::converse;
using testing::ScriptedShared;
using testing::WsClient;
using testing::WsProvider;
namespace fs = std::filesystem;

// The proxy in front of `provider` as its OpenAI, on a loopback port of its own.
struct WsProxy {
  WsProxy(testing::FakeHost& host, const WsProvider& provider, ProxyConfig config = {},
          backend::EventServerOptions options = {})
      : service(make_proxy_service(host, with_provider(std::move(config), provider))),
        started(service->start().ok()),
        front(*service, {}, options) {}
  static ProxyConfig with_provider(ProxyConfig config, const WsProvider& provider) {
    config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
    config.upstream_overrides = {{"openai", provider.base() + "/v1"}};
    return config;
  }
  int port() const { return front.port(); }
  std::unique_ptr<ProxyService> service;
  bool started;
  testing::ProxyFront front;
};

// The provider over TLS, verified against the configured CA, as a real one is reached.
TEST(ProxyWebSocket, ARelayToAProviderOverTlsCarriesEachResponse) {
  const fs::path dir = fs::temp_directory_path() / ("tarn-proxy-wss-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  backend::testing::write_self_signed(dir / "cert.pem", dir / "key.pem");
  {
    WsProvider upstream(dir / "cert.pem", dir / "key.pem");
    testing::FakeHost host;
    ProxyConfig config;
    config.ca_bundle = dir / "cert.pem";
    WsProxy proxy(host, upstream, config);
    ASSERT_TRUE(proxy.started);
    const json create{{"type", "response.create"}, {"model", "gpt-test"}, {"max_output_tokens", 100}, {"input", "hi"}};
    auto turns = converse(proxy.port(), {create});
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].back()["type"], "response.completed");
    ASSERT_TRUE(testing::wait_until([&] { return host.rows().size() == 1; }));
    EXPECT_EQ(host.rows()[0].output_tokens, 30);
    proxy.front.stop();
  }
  fs::remove_all(dir);
}

TEST(ProxyWebSocket, EachResponseIsAdmittedSettledAndRecordedAndARefusalIsAnErrorEvent) {
  WsProvider upstream;
  testing::FakeHost host;
  WsProxy proxy(host, upstream);
  ASSERT_TRUE(proxy.started);

  const json create{{"type", "response.create"}, {"model", "gpt-test"}, {"max_output_tokens", 100}, {"input", "hi"}};
  auto turns = converse(proxy.port(), {create, create});
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& events : turns) {
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back()["type"], "response.completed");
  }
  EXPECT_TRUE(upstream.saw_authorization);
  ASSERT_TRUE(testing::wait_until([&] { return host.rows().size() == 2; }));
  for (const auto& r : host.rows()) {
    EXPECT_EQ(r.endpoint, "/proxy/openai/v1/responses");
    EXPECT_EQ(r.input_tokens, 1000);
    EXPECT_EQ(r.cached_input_tokens, 200);
    EXPECT_EQ(r.output_tokens, 30);
    ASSERT_TRUE(r.cost_usd);
    EXPECT_NEAR(*r.cost_usd, (1000 * 2 + 200 * 0.5 + 30 * 8) / 1e6, 1e-12);
    EXPECT_FALSE(r.cost_estimated);
  }

  // Under a kill switch the message never leaves: the client reads Tarn's text as an error event.
  ProxySettings s;
  s.kill_switch_active = true;
  host.set_settings(s);
  auto refused = converse(proxy.port(), {create});
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_EQ(refused[0].size(), 1u);
  EXPECT_EQ(refused[0][0]["type"], "error");
  EXPECT_EQ(refused[0][0]["status"], 403);
  EXPECT_EQ(refused[0][0]["error"]["code"], "tarn_kill_switch");
  EXPECT_EQ(upstream.messages.load(), 2);
  ASSERT_TRUE(testing::wait_until([&] { return host.rows().size() == 3; }));
  EXPECT_TRUE(host.rows()[2].blocked);
  proxy.front.stop();
}

// While a full disk leaves no room for spend, a message that asks for a response is refused
// unsent as a call over HTTP is; one that asks for none goes on.
TEST(ProxyWebSocket, AResponseWhoseSpendCannotBeKeptIsNeverAskedFor) {
  WsProvider upstream;
  testing::FakeHost host;
  WsProxy proxy(host, upstream);
  ASSERT_TRUE(proxy.started);
  WsClient client(proxy.port());
  host.set_rows_unkept("The disk is full.");
  client.send_text(json{{"type", "response.create"}, {"model", "gpt-test"}, {"input", "hi"}}.dump());
  const std::vector<json> refused = client.read_turn();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["type"], "error");
  EXPECT_EQ(refused[0]["status"], 503);
  EXPECT_EQ(refused[0]["error"]["code"], "tarn_spend_unrecordable");
  EXPECT_EQ(refused[0]["error"]["message"], "The disk is full.");
  EXPECT_EQ(upstream.messages.load(), 0);
  host.set_rows_unkept(std::nullopt);
  client.send_text(json{{"type", "response.create"}, {"model", "gpt-test"}, {"input", "hi"}}.dump());
  EXPECT_EQ(client.read_turn().back()["type"], "response.completed");
  client.close();
  proxy.front.stop();
}

// One message on a WebSocket of its own, answered on another thread.
std::future<std::vector<json>> converse_async(int port, json message) {
  return std::async(std::launch::async, [port, message] { return converse(port, {message}).at(0); });
}

// Under a kill switch nothing that asks for a response may leave, however it is written; a
// message the proxy cannot read is refused too, since it cannot tell what it asks for. Other
// messages go on.
TEST(ProxyWebSocket, AMessageIsAdmittedWhateverItsSpellingAndAnUnreadableOneIsRefused) {
  WsProvider upstream;
  testing::FakeHost host;
  ProxySettings s;
  s.kill_switch_active = true;
  host.set_settings(s);
  WsProxy proxy(host, upstream);
  ASSERT_TRUE(proxy.started);
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string message;
    int status;  // of the error event; 0: sent on
  } cases[] = {
      {R"({"type":"response\u002ecreate","model":"gpt-test"})", 403},
      {R"({"type":"response.cancel","type":"response.create","model":"gpt-test"})", 403},
      {R"({"type":"response.create","model":"gpt-test","input":)" + deep + "}", 400},
      {R"({"type":"response.create","model":"gpt-test")", 400},
      {R"({"type":"response.create","type":"response.cancel"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    WsClient client(proxy.port());
    client.send_text(c.message);
    const std::vector<json> events = client.read_turn();
    client.close();
    if (c.status == 0) {
      EXPECT_EQ(events.back()["type"], "response.completed");
      continue;
    }
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(events.back()["type"], "error");
    EXPECT_EQ(events.back()["status"], c.status);
  }
  EXPECT_EQ(upstream.messages.load(), 1);
  proxy.front.stop();
}

// A message a limit would block, under each flight rule that lets it go: a reroute writes the
// fallback model into it and the row is the fallback's; observe sends it as it is. Either way
// the row says why.
TEST(ProxyWebSocket, AMessageALimitWouldBlockIsReroutedOrObservedLikeAnHttpCall) {
  struct Case {
    const char* mode;
    const char* sent;
    const char* reason_starts;
    FlightEvent event;
  } cases[] = {
      {"reroute_same_provider_model", "gpt-mini", "Rerouted from gpt-test to gpt-mini: ", FlightEvent::reroute_executed},
      {"observe", "gpt-test", "Tarn blocked this request: Provider openai Model gpt-test daily budget", FlightEvent::observed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WsProvider upstream;
    testing::FakeHost host;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    host.history = {SpendSample{now - 3'600'000, "openai", "gpt-test", std::nullopt, 0.01, 100}};
    ProxySettings s;
    s.enforced_limits_v1 = json::parse(R"({
      "providers":{"openai":{"models":{"gpt-test":{"budget":{"daily":{"enabled":true,"limit":0.01}}}}}},
      "flight_rules":{"provider_fallback_models":{"openai":"gpt-mini"}}})");
    s.enforced_limits_v1["flight_rules"]["action_mode"] = c.mode;
    host.set_settings(s);
    WsProxy proxy(host, upstream);
    ASSERT_TRUE(proxy.started);

    const json create{{"type", "response.create"}, {"model", "gpt-test"}, {"max_output_tokens", 100}, {"input", "hi"}};
    auto turns = converse(proxy.port(), {create});
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].back()["type"], "response.completed") << turns[0].back().dump();
    EXPECT_EQ(upstream.models(), std::vector<std::string>{c.sent});
    ASSERT_TRUE(testing::wait_until([&] { return host.rows().size() == 1; }));
    const backend::UsageRow row = host.rows()[0];
    EXPECT_EQ(row.model, c.sent);
    EXPECT_FALSE(row.blocked);
    EXPECT_EQ(row.observed, c.event == FlightEvent::observed);
    EXPECT_EQ(row.block_reason.rfind(c.reason_starts, 0), 0u) << row.block_reason;
    ASSERT_EQ(host.flights().size(), 1u);
    EXPECT_EQ(host.flights()[0].first, c.event);
    proxy.front.stop();
  }
}

// On one event loop: a message under a shared limit waits for the shared ledger while the loop
// serves another socket; it goes on or is refused as the shared ledger says, is settled with its
// reservation, and a socket closed while its message waited gives both reservations back.
TEST(ProxyWebSocket, AMessageUnderASharedLimitWaitsForTheSharedLedgerOffTheLoop) {
  WsProvider upstream;
  testing::FakeHost host;
  ProxySettings s;
  s.enforced_limits_v1 = json::parse(R"({"global":{"budget":{"daily":{"enabled":true,"limit":5}}}})");
  host.set_settings(s);
  ScriptedShared shared;
  ProxyConfig config;
  config.shared = &shared;
  backend::EventServerOptions one_loop;
  one_loop.loop_threads = 1;
  WsProxy proxy(host, upstream, config, one_loop);
  ASSERT_TRUE(proxy.started);
  const json create{{"type", "response.create"}, {"model", "gpt-test"}, {"max_output_tokens", 100}, {"input", "hi"}};

  WsClient first(proxy.port());
  first.send(create);
  ASSERT_TRUE(testing::wait_until([&] { return shared.asked() == 1; }));
  auto second = converse_async(proxy.port(), create);
  ASSERT_TRUE(testing::wait_until([&] { return shared.asked() == 2; }));
  shared.answer(1, "r-second");
  const std::vector<json> answered = second.get();
  EXPECT_EQ(answered.back()["type"], "response.completed");
  shared.answer(0, "");
  const std::vector<json> refused = first.read_turn();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["type"], "error");
  EXPECT_EQ(refused[0]["status"], 403);
  EXPECT_NE(refused[0]["error"]["message"].get<std::string>().find("shared by every machine"), std::string::npos)
      << refused[0].dump();
  first.close();
  EXPECT_EQ(upstream.messages.load(), 1);
  ASSERT_TRUE(testing::wait_until([&] { return shared.settled() == std::vector<std::string>{"r-second"}; }));

  ASSERT_TRUE(testing::wait_until([&] { return upstream.ended.load() == 2; }));
  WsClient gone(proxy.port());
  gone.send(create);
  ASSERT_TRUE(testing::wait_until([&] { return shared.asked() == 3; }));
  gone.drop();
  ASSERT_TRUE(testing::wait_until([&] { return upstream.ended.load() == 3; })) << upstream.ended.load();  // the relay has closed
  shared.answer(2, "r-gone");
  ASSERT_TRUE(testing::wait_until([&] { return shared.released() == std::vector<std::string>{"r-gone"}; }));
  EXPECT_EQ(upstream.messages.load(), 1);
  const json spend = proxy.service->enforced_scope_spend();
  EXPECT_EQ(spend["Global daily"]["in_flight_reserved_usd"], 0.0) << spend.dump();
  proxy.front.stop();
}

}  // namespace
}  // namespace tarn::proxy
