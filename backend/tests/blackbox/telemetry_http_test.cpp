// Stats, replay and the terminal stream of the real binary over a seeded database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_process.hpp"
#include "storage/document_store.hpp"
#include "storage/schema.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend::testing {
namespace {

using nlohmann::json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string utc_date(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

UsageRow row(std::int64_t t, std::optional<double> cost, const char* provider, Mode mode = Mode::live) {
  UsageRow r;
  r.time_ms = t;
  r.mode = mode;
  r.provider = provider;
  r.model = std::string(provider) == "openai" ? "gpt-4o" : "claude-sonnet-4";
  r.input_tokens = 1000;
  r.output_tokens = 200;
  r.cost_usd = cost;
  r.latency_ms = 300;
  r.status = 200;
  r.endpoint = "/proxy/openai/v1/chat/completions";
  return r;
}

class TelemetryHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    wait_for_room_in_the_utc_day();
    const std::int64_t now = now_ms();
    {
      Database db(dir_.db());
      migrate(db);
      Transaction tx(db);
      // The last seconds, so that they are still in the minute's rate when a loaded machine
      // takes most of a minute to start the backend and ask.
      insert_usage_rows(db, {row(now - 4'000, 2.5, "openai"), row(now - 3'000, std::nullopt, "openai"),
                             row(now - 2'000, 1.0, "anthropic"), row(now - 1'000, 0.25, "openai"),
                             row(now - 500, 9.0, "openai", Mode::showcase)});
      tx.commit();
    }
    DocumentStore docs(dir_.db());
    docs.put("settings/live",
             json{{"enforced_limits_v1", {{"providers", {{"openai", {{"budget", {{"monthly", {{"enabled", true}, {"limit", 50}}}}}}}}}}},
                  {"budget_limit", 100}, {"budget_enforcement_enabled", true}, {"limits_revision", 1}}
                 .dump(),
             now);
    b_ = BackendProcess::start(dir_.db(), with_token());
    ASSERT_TRUE(b_);
  }
  json get(const std::string& path, const char* mode = "live") {
    auto c = b_->client();
    auto r = c.Get(path, httplib::Headers{{"X-Tarn-Mode", mode}});
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  TempDir dir_;
  std::unique_ptr<BackendProcess> b_;
};

TEST_F(TelemetryHttp, FiguresFromTheSeededRows) {
  const json st = get("/stats?source=live");
  EXPECT_DOUBLE_EQ(st["total_cost"].get<double>(), 3.75);
  EXPECT_EQ(st["cost_partial"], true);
  EXPECT_EQ(st["cost_unknown_rows"], 1);
  EXPECT_EQ(st["total_requests"], 4);
  EXPECT_EQ(st["rpm"], 4);
  EXPECT_EQ(st["tarn_budget_cycle"]["spend_usd"], 3.75);
  EXPECT_EQ(st["tarn_budget_cycle"]["spend_known_rows"], 3);
  EXPECT_EQ(st["tarn_budget_cycle"]["spend_unknown_rows"], 1);
  EXPECT_EQ(st["providers"]["openai"]["requests"], 3);
  EXPECT_EQ(st["providers"]["anthropic"]["cost"], 1.0);
  EXPECT_EQ(st["active_model"], "gpt-4o");
  EXPECT_EQ(st["flight_rules"]["action_mode"], "block");
  // The proxy's rolling 30-day spend of the enforced openai scope.
  bool scope_found = false;
  for (const auto& [label, entry] : st["enforced_scope_spend"].items()) {
    if (entry.value("provider", "") == "openai") {
      scope_found = true;
      EXPECT_DOUBLE_EQ(entry["spend_usd"].get<double>(), 2.75) << label;
      EXPECT_EQ(entry["unknown_rows"], 1) << label;
    }
  }
  EXPECT_TRUE(scope_found) << st["enforced_scope_spend"].dump();
  EXPECT_EQ(get("/stats?source=frontier")["total_requests"], 0);
  EXPECT_EQ(get("/stats", "showcase")["total_cost"], 9.0);  // demo rows stay in their mode

  const json spending = get("/stats/spending?source=live");
  const json& today = spending["rows"].back();
  EXPECT_EQ(today["day"], utc_date(now_ms()));
  EXPECT_EQ(today["amount"], 3.75);
  EXPECT_EQ(today["amount_partial"], true);
  EXPECT_EQ(today["amount_unknown_rows"], 1);

  const json replay = get("/replay/recent?count=1");
  ASSERT_EQ(replay["entries"].size(), 1u);
  EXPECT_EQ(replay["entries"][0]["cost"], 0.25);
  EXPECT_EQ(replay["entries"][0]["provider"], "openai");
  EXPECT_EQ(get("/replay/recent?count=80")["entries"].size(), 4u);

  const json burn = get("/stats/burn_rate?source=live");
  EXPECT_EQ(burn["total_burn_velocity"], 4 * 1200 / 5.0);
  EXPECT_EQ(burn["defcon"], 4);  // $96.25 left at $3.75 per hour: about 26 hours
  EXPECT_EQ(get("/stats/providers?source=live")["providers"]["openai"]["models"]["gpt-4o"]["requests"], 3);
  // Summed over the series: the seeded rows may straddle an hour's boundary.
  int series_requests = 0;
  const json series = get("/stats/usage_series?hours=2");
  for (const auto& p : series["points"]) series_requests += p.value("requests", 0);
  EXPECT_EQ(series_requests, 4);
  EXPECT_EQ(get("/background/status?mode=live&_tarn_ctx_ts=1")["mode"], "live");
  EXPECT_EQ(get("/notifications/status")["channels"]["email"]["ready"], false);
}

// Opens the event stream with the token in the query, as a browser's EventSource does.
int open_stream(int port, const std::string& query, int rcvbuf = 0) {
  const int s = connect_loopback(port, rcvbuf);
  if (s < 0) return -1;
  const std::string req = "GET /stream/terminal?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: text/event-stream\r\nOrigin: tarn://localhost\r\n\r\n";
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  return s;
}

// Reads until `needle` shows up or the deadline passes.
bool read_until(int s, std::string& buf, const std::string& needle, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (buf.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[8192];
    const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(TelemetryHttp, StreamDeliversNewEntriesAndSurvivesAStalledClient) {
  EXPECT_EQ(get("/terminal/recent?count=80&mode=live")["entries"].back()["kind"], "backend_started");
  const int refused = open_stream(b_->port(), "mode=live&tarn_token=wrong");
  std::string refused_text;
  EXPECT_TRUE(read_until(refused, refused_text, "\r\n\r\n", std::chrono::seconds(5)));
  EXPECT_EQ(refused_text.rfind("HTTP/1.1 401", 0), 0u) << refused_text;
  ::close(refused);

  const int s = open_stream(b_->port(), "mode=live&tarn_token=" + kToken);
  std::string buf;
  ASSERT_TRUE(read_until(s, buf, ": connected", std::chrono::seconds(5))) << buf;
  EXPECT_NE(buf.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(buf.find("Access-Control-Allow-Origin: tarn://localhost"), std::string::npos);
  // A stalled reader with a tiny receive buffer that never reads.
  const int stalled = open_stream(b_->port(), "mode=live&tarn_token=" + kToken, 1024);

  auto c = b_->client();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c.Post("/settings", json{{"ghost_handoff_prompt_template", "first"}}.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200);
  ASSERT_TRUE(read_until(s, buf, "Settings saved: ghost_handoff_prompt_template.", std::chrono::seconds(10))) << buf;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("terminal entry reached the stream %lld ms after the save was sent\n", static_cast<long long>(ms));
  // Each message is one JSON object.
  const auto data = buf.find("data: ");
  ASSERT_NE(data, std::string::npos);
  const json entry = json::parse(buf.substr(data + 6, buf.find("\n\n", data) - data - 6), nullptr, false);
  EXPECT_EQ(entry["kind"], "settings_saved");
  EXPECT_EQ(entry["mode"], "live");

  // Many entries later the healthy client still gets each one and the service answers.
  constexpr int kSaves = 420;
  for (int i = 0; i < kSaves; ++i) {
    ASSERT_EQ(c.Post("/settings", json{{"ghost_handoff_prompt_template", std::string(200, 'x') + std::to_string(i)}}.dump(),
                     "application/json")->status, 200);
  }
  auto count = [](const std::string& text) {
    int n = 0;
    for (auto at = text.find("\"kind\":\"settings_saved\""); at != std::string::npos; at = text.find("\"kind\":\"settings_saved\"", at + 1)) ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count(buf) < kSaves + 1 && std::chrono::steady_clock::now() < until) {
    read_until(s, buf, "never-present", std::chrono::milliseconds(200));
  }
  EXPECT_EQ(count(buf), kSaves + 1);
  EXPECT_EQ(c.Get("/health")->status, 200);
  EXPECT_EQ(get("/terminal/recent?count=500")["entries"].size(), 400u);  // history is bounded
  ::close(stalled);
  ::close(s);
}

}  // namespace
}  // namespace tarn::backend::testing
