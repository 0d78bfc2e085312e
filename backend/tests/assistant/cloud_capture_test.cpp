// The real tarn-backend asks a cloud provider through its own proxy: the call is a captured,
// priced "assistant_cloud" row, and a reached limit refuses it like any other call.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "blackbox/backend_process.hpp"
#include "fake_model.hpp"

namespace tarn::backend::assistant {
namespace {

using nlohmann::json;
using tarn::backend::testing::BackendProcess;
using tarn::backend::testing::TempDir;

json recent_rows(BackendProcess& b) {
  auto r = b.client().Get("/replay/recent?count=20");
  if (!r || r->status != 200) return json::array();
  json j = json::parse(r->body, nullptr, false);
  if (j.is_array()) return j;
  for (const char* k : {"entries", "rows"})
    if (j.is_object() && j.contains(k)) return j[k];
  return json::array();
}

// Waits (generously) for a recorded row with this capture method.
json wait_row(BackendProcess& b, const std::string& capture, std::size_t nth = 1) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::size_t seen = 0;
    for (const json& row : recent_rows(b))
      if (row.value("capture_method", "") == capture && ++seen == nth) return row;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

TEST(AssistantCloudCapture, CapturedPricedAndLimited) {
  testing::FakeModel upstream;
  TempDir dir;
  auto options = tarn::backend::testing::with_token();
  options.env["TARN_PROXY_UPSTREAM_OPENAI"] = upstream.base() + "/v1";
  options.env["TARN_ASSISTANT_OPENAI_API_KEY"] = "sk-test-assistant-key";
  auto backend = BackendProcess::start(dir.db(), options);
  ASSERT_TRUE(backend);
  auto cli = backend->client();
  const json question{{"routing_policy", "cloud_only"}, {"runtime_class", "cloud"}, {"provider", "openai"},
                      {"prompt", "What did I spend?"}, {"intent", "explain-posture"}, {"current_view", "billing"}};

  auto r = cli.Post("/assistant/query", question.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json answer = json::parse(r->body);
  EXPECT_EQ(answer["capture_method"], "assistant_cloud");
  EXPECT_EQ(answer["final_lane"], "cloud");
  EXPECT_EQ(answer["answer_sections"]["why_it_matters"], "The budget is $10.");

  const json row = wait_row(*backend, "assistant_cloud");
  ASSERT_FALSE(row.is_null()) << recent_rows(*backend).dump();
  EXPECT_EQ(row["provider"], "openai");
  EXPECT_EQ(row["input_tokens"], 120);
  EXPECT_EQ(row["output_tokens"], 30);
  ASSERT_TRUE(row["cost"].is_number()) << row.dump();
  EXPECT_GT(row["cost"].get<double>(), 0);

  // The upstream got the provider key and none of Tarn's own headers.
  const auto seen = upstream.bodies();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].find(tarn::backend::testing::kToken), std::string::npos);

  // An outside client cannot label its traffic as the assistant's.
  httplib::Headers forged{{"Host", "127.0.0.1:" + std::to_string(backend->port())},
                          {"X-Tarn-Capture", "assistant_cloud 0000"}, {"Authorization", "Bearer sk-outside"}};
  auto direct = httplib::Client("127.0.0.1", backend->port())
                    .Post("/proxy/openai/v1/chat/completions", forged,
                          R"({"model":"whole","messages":[{"role":"user","content":"hi"}]})", "application/json");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200);
  EXPECT_FALSE(wait_row(*backend, "proxy_request").is_null());
  std::size_t assistant_rows = 0;
  for (const json& row_seen : recent_rows(*backend)) assistant_rows += row_seen.value("capture_method", "") == "assistant_cloud";
  EXPECT_EQ(assistant_rows, 1u);

  // A rate limit already reached (two calls in this minute) refuses the next question before it
  // reaches the provider.
  auto settings = json::parse(cli.Get("/settings")->body);
  auto s = cli.Post("/settings",
                    json{{"enforced_limits_v1", json::parse(R"({"providers":{"openai":{"rpm":{"enabled":true,"limit":2}}}})")},
                         {"expected_limits_revision", settings["limits_revision"]}}
                        .dump(),
                    "application/json");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->status, 200) << s->body;
  auto refused = cli.Post("/assistant/query", question.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429) << refused->body;
  const json why = json::parse(refused->body);
  EXPECT_EQ(why["blocked"], true);
  EXPECT_NE(why["detail"].get<std::string>().find("Tarn's limits refused"), std::string::npos);
  EXPECT_EQ(upstream.bodies().size(), 2u);  // the forged call only; the refused one never left
}

}  // namespace
}  // namespace tarn::backend::assistant
