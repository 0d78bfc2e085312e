// The assistant's endpoints against a local fake model server, in process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "assistant/assistant_service.hpp"
#include "fake_model.hpp"
#include "support/migrated_db.hpp"
#include "support/route_call.hpp"

namespace tarn::backend::assistant {
namespace {

using nlohmann::json;
using testing::FakeModel;

const std::string kToken(64, 'f');

class AssistantServiceTest : public tarn::backend::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    docs_ = std::make_unique<DocumentStore>(path_);
    AssistantDeps d;
    d.stats = [](Mode) { return json{{"total_cost", 1.25}, {"total_requests", 9}, {"local_token_echo", kToken}}; };
    d.burn = [](Mode) { return json{{"defcon", 4}}; };
    d.settings = [](Mode) { return json{{"budget_limit", 10}, {"slack_webhook_url", "https://hooks.example/x"}}; };
    d.feed = [](Mode) { return std::vector<json>{}; };
    d.docs = docs_.get();
    d.keys = &keys_;
    d.secrets = {kToken};
    d.timeouts.local = HttpDeadlines{std::chrono::milliseconds(2000), std::chrono::milliseconds(20000), std::chrono::seconds(1)};
    d.timeouts.probe = d.timeouts.local;
    d.max_in_flight = 1;
    service_ = std::make_unique<AssistantService>(std::move(d));
    add_assistant_routes(routes_, *service_);
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr,
                            std::multimap<std::string, std::string> query = {}) {
    return tarn::backend::testing::call_route(routes_, method, path, body, std::move(query));
  }

  json ask(const std::string& type, const std::string& base, const std::string& model) {
    return {{"routing_policy", "local_only"}, {"runtime_class", "local"}, {"intent", "explain-view"}, {"prompt", "How is my spend?"},
            {"current_view", "limits"}, {"runtime_type", type}, {"local_base_url", base}, {"local_model", model}};
  }

  std::unique_ptr<DocumentStore> docs_;
  EnvironmentKeys keys_{[](const char*) -> const char* { return nullptr; }};
  std::unique_ptr<AssistantService> service_;
  RouteTable routes_;
  FakeModel model_;
};

// Routes that call a model or a runtime are served apart from the pages' workers.
TEST_F(AssistantServiceTest, ModelCallingRoutesAreMarkedSlow) {
  std::map<std::string, bool> slow;
  for (const auto& e : routes_.entries()) slow[e.method + " " + e.pattern] = e.lane == RouteTable::Lane::slow;
  for (const char* r : {"POST /assistant/query", "POST /assistant/query/refine", "GET /assistant/local/status",
                        "POST /assistant/runtime/test", "POST /assistant/custom-provider/test"})
    EXPECT_TRUE(slow.at(r)) << r;
  for (const char* r : {"GET /assistant/provider-status", "GET /assistant/custom-provider", "POST /assistant/custom-provider"})
    EXPECT_FALSE(slow.at(r)) << r;
}

TEST_F(AssistantServiceTest, AnswersFromBothLocalShapesStreamedOrNot) {
  for (const char* type : {"ollama", "openai_compatible"}) {
    for (const char* m : {"stream", "whole"}) {
      SCOPED_TRACE(std::string(type) + " " + m);
      auto [status, a] = call("POST", "/assistant/query", ask(type, model_.base(), m));
      ASSERT_EQ(status, 200) << a.dump();
      EXPECT_EQ(a["answer"], testing::kAnswer);
      EXPECT_EQ(a["answer_sections"]["what_im_seeing"], "Spend is $1.25 this month.");
      EXPECT_EQ(a["answer_sections"]["recommended_next_step"], "Keep going.");
      EXPECT_EQ(a["usage"]["output_tokens"], 30);
      EXPECT_EQ(a["final_lane"], "local");
      EXPECT_EQ(a["runtime_type"], type);
      EXPECT_GE(a["latency"]["first_token_ms"].get<double>(), 0);
    }
  }
  // What the model was given: the backend's figures and the question, never the token or a
  // settings member that holds an address.
  const auto bodies = model_.bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find("How is my spend?"), std::string::npos);
  EXPECT_NE(bodies.back().find("1.25"), std::string::npos);
  EXPECT_EQ(bodies.back().find(kToken), std::string::npos);
  EXPECT_EQ(bodies.back().find("hooks.example"), std::string::npos);
  EXPECT_EQ(model_.paths()[0], "/api/chat");
}

TEST_F(AssistantServiceTest, FailuresSayWhatWentWrong) {
  // A port bound but never listening: connecting is refused.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    const char* what;
    json body;
    int status;
    const char* text;
  };
  const std::vector<Case> cases{
      {"down", ask("ollama", dead, "stream"), 502, "not reachable (connection refused). Start it with \"ollama serve\""},
      {"slow", ask("openai_compatible", model_.base(), "slow"), 504, "did not answer in time"},
      {"malformed", ask("openai_compatible", model_.base(), "malformed"), 502, "shape Tarn cannot read"},
      {"server error", ask("ollama", model_.base(), "error"), 502, "HTTP 500: model exploded"},
      {"empty answer", ask("ollama", model_.base(), "empty"), 502, "returned an empty answer"},
      {"remote http", ask("ollama", "http://192.168.0.9:11434", "stream"), 400, "local_base_url must be"},
      {"no prompt", json{{"routing_policy", "local_only"}, {"prompt", "  "}}, 400, "prompt is required"},
      {"bad policy", json{{"routing_policy", "sometimes"}, {"prompt", "x"}}, 400, "routing_policy must be"},
      {"bad type", json{{"routing_policy", "local_only"}, {"prompt", 5}}, 400, "prompt must be text"},
      {"cloud without key", json{{"routing_policy", "cloud_only"}, {"provider", "openai"}, {"prompt", "x"}}, 503,
       "proxy is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, a] = call("POST", "/assistant/query", c.body);
    EXPECT_EQ(status, c.status) << a.dump();
    EXPECT_NE(a.value("detail", "").find(c.text), std::string::npos) << a.dump();
  }
  ::close(sock);
}

TEST_F(AssistantServiceTest, QuestionsBeyondTheBoundAreRefusedNotQueued) {
  std::thread first([&] { call("POST", "/assistant/query", ask("openai_compatible", model_.base(), "slow")); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (model_.bodies().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [status, a] = call("POST", "/assistant/query", ask("ollama", model_.base(), "stream"));
  EXPECT_EQ(status, 429) << a.dump();
  model_.release();
  first.join();
  auto [again, b] = call("POST", "/assistant/query", ask("ollama", model_.base(), "stream"));
  EXPECT_EQ(again, 200) << b.dump();  // the slot is given back when the call ends
}

TEST_F(AssistantServiceTest, RefineNeedsADraftAndGoesToTheCloud) {
  json body = ask("ollama", model_.base(), "stream");
  body["routing_policy"] = "draft_then_refine";
  auto [status, draft] = call("POST", "/assistant/query", body);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(draft["final_lane"], "local_draft");
  auto [s2, e2] = call("POST", "/assistant/query/refine", body);
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(e2["detail"], "local_draft with its answer is required to refine");
  body["local_draft"] = draft;
  body["provider"] = "openai";
  auto [s3, e3] = call("POST", "/assistant/query/refine", body);
  EXPECT_EQ(s3, 503);  // no proxy in this test: nothing is sent uncaptured
  EXPECT_EQ(e3["readiness"], "PROVIDER UNAVAILABLE");
}

TEST_F(AssistantServiceTest, StatusTestAndCustomProvider) {
  auto [s1, local] = call("GET", "/assistant/local/status", nullptr, {{"runtime_type", "ollama"}, {"base_url", model_.base()}});
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(local["badge"], "LOCAL READY");
  EXPECT_EQ(local["models"], json::array({"stream", "whole"}));

  auto [s2, test] = call("POST", "/assistant/runtime/test", json{{"runtime_type", "vllm"}, {"base_url", model_.base()}});
  EXPECT_EQ(s2, 200) << test.dump();
  EXPECT_EQ(test["model"], "stream");  // the first the server lists

  auto [s3, none] = call("GET", "/assistant/custom-provider");
  EXPECT_EQ(none["configured"], false);
  auto [s4, refused] = call("POST", "/assistant/custom-provider", json{{"base_url", model_.base()}, {"model", "whole"}, {"api_key", "k"}});
  EXPECT_EQ(s4, 400);
  auto [s5, saved] = call("POST", "/assistant/custom-provider",
                          json{{"label", "Box"}, {"runtime_type", "lmstudio"}, {"base_url", model_.base() + "/v1"}, {"model", "whole"}});
  ASSERT_EQ(s5, 200) << saved.dump();
  EXPECT_EQ(saved["revision"], 1);
  // A form filled before that save (revision 0) would undo it: refused, nothing written.
  auto [stale_status, stale] = call("POST", "/assistant/custom-provider",
                                    json{{"base_url", model_.base()}, {"model", "stream"}, {"expected_revision", 0}});
  EXPECT_EQ(stale_status, 409) << stale.dump();
  EXPECT_EQ(stale["revision"], 1);
  auto [s5b, kept] = call("GET", "/assistant/custom-provider");
  EXPECT_EQ(kept["provider"], saved["provider"]);
  EXPECT_EQ(kept["revision"], 1);
  EXPECT_EQ(call("POST", "/assistant/custom-provider", json{{"model", "whole"}, {"expected_revision", -1}}).first, 400);
  auto [s6, tested] = call("POST", "/assistant/custom-provider/test");
  EXPECT_EQ(s6, 200) << tested.dump();
  EXPECT_EQ(tested["served_model"], "whole-served");
  auto [s7, asked] = call("POST", "/assistant/query", ask("custom", "", ""));
  EXPECT_EQ(s7, 200) << asked.dump();
  EXPECT_EQ(asked["runtime_type"], "custom");

  auto [s8, cloud] = call("GET", "/assistant/provider-status");
  EXPECT_EQ(s8, 200);
  ASSERT_EQ(cloud["providers"].size(), 4u);
  for (const json& p : cloud["providers"]) EXPECT_EQ(p["ready"], false) << p.dump();
}

}  // namespace
}  // namespace tarn::backend::assistant
