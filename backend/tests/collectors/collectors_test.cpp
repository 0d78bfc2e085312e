// The organisation usage collectors: report pages of both providers, the no-double-count rule,
// and the real backend syncing from a local fake of each provider's admin API.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend_process.hpp"
#include "collectors/org_reports.hpp"
#include "collectors/reconcile.hpp"
#include "storage/schema.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend::collectors {
namespace {

using nlohmann::json;

constexpr std::int64_t kDay = 86'400'000;

TEST(ReportPages, BothProvidersShapes) {
  const ProviderApi& oa = *find_api("openai");
  const ProviderApi& an = *find_api("anthropic");
  OrgDays days;
  const json oa_usage{{"data", {{{"start_time", 1'797'811'200}, {"end_time", 1'797'897'600},
                                 {"results", {{{"model", "gpt-4o"}, {"input_tokens", 1800}, {"input_cached_tokens", 300},
                                               {"output_tokens", 500}, {"num_model_requests", 7}}}}}}},
                      {"has_more", true},
                      {"next_page", "p2"}};
  PageResult r = read_report_page(oa, Report::usage, oa_usage.dump(), days);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.next_page, "p2");
  const ModelUsage& u = days.at(1'797'811'200'000).models.at("gpt-4o");
  EXPECT_EQ(u.input_tokens, 1500);  // cached tokens counted apart, as the proxy records them
  EXPECT_EQ(u.cached_input_tokens, 300);
  EXPECT_EQ(u.requests, 7);
  const json oa_cost{{"data", {{{"start_time", 1'797'811'200}, {"end_time", 1'797'897'600},
                                {"results", {{{"amount", {{"value", 1.25}, {"currency", "usd"}}}},
                                             {{"amount", {{"value", 0.35}, {"currency", "usd"}}}}}}}}}};
  ASSERT_TRUE(read_report_page(oa, Report::cost, oa_cost.dump(), days).ok);
  EXPECT_DOUBLE_EQ(*days.at(1'797'811'200'000).cost_usd, 1.60);

  OrgDays adays;
  const json an_usage{{"data", {{{"starting_at", "2026-12-21T00:00:00Z"}, {"ending_at", "2026-12-22T00:00:00Z"},
                                 {"results", {{{"model", "claude-x"}, {"uncached_input_tokens", 100},
                                               {"cache_read_input_tokens", 40}, {"output_tokens", 60},
                                               {"cache_creation", {{"ephemeral_5m_input_tokens", 5},
                                                                   {"ephemeral_1h_input_tokens", 5}}}}}}}}},
                      {"has_more", false}};
  ASSERT_TRUE(read_report_page(an, Report::usage, an_usage.dump(), adays).ok);
  const std::int64_t start = *parse_utc("2026-12-21T00:00:00Z") * 1000;
  EXPECT_EQ(adays.at(start).models.at("claude-x").tokens(), 210);
  EXPECT_EQ(adays.at(start).models.at("claude-x").cache_creation_tokens, 10);
  const json an_cost{{"data", {{{"starting_at", "2026-12-21T00:00:00Z"},
                                {"results", {{{"amount", "250.5"}, {"currency", "USD"}}}}}}}};
  ASSERT_TRUE(read_report_page(an, Report::cost, an_cost.dump(), adays).ok);
  EXPECT_DOUBLE_EQ(*adays.at(start).cost_usd, 2.505);  // the report counts cents

  for (const char* bad : {"", "[]", "{\"data\":3}", "not json"}) {
    OrgDays ignored;
    EXPECT_FALSE(read_report_page(oa, Report::usage, bad, ignored).ok) << bad;
  }
}

TEST(Reconcile, OnlyTheExcessOverWhatIsRecorded) {
  OrgDay day;
  day.start_ms = 20 * kDay;
  day.end_ms = 21 * kDay;
  day.models["a"] = ModelUsage{0, 300, 100, 0, 0};
  day.models["b"] = ModelUsage{0, 100, 0, 0, 0};
  day.cost_usd = 2.0;
  struct Case {
    const char* what;
    Recorded had;
    std::optional<double> cost;
    std::int64_t tokens;
    std::optional<double> added_cost;
    std::size_t rows;
  } cases[] = {
      {"nothing recorded: the whole day", {}, 2.0, 500, 2.0, 2},
      {"the proxy saw part of it", {0, ModelUsage{0, 200, 50, 0, 0}, 1.5}, 2.0, 250, 0.5, 2},
      {"the proxy saw all of it", {0, ModelUsage{0, 400, 100, 0, 0}, 2.0}, 2.0, 0, std::nullopt, 0},
      {"more recorded than reported", {0, ModelUsage{0, 900, 900, 0, 0}, 9.0}, 2.0, 0, std::nullopt, 0},
      {"no cost report: unknown, not zero", {}, std::nullopt, 500, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OrgDay d = day;
    d.cost_usd = c.cost;
    const auto rows = rows_to_add("openai", d, c.had, 20 * kDay + 3'600'000);
    ASSERT_EQ(rows.size(), c.rows);
    std::int64_t tokens = 0;
    double cost = 0;
    bool unknown = false;
    for (const auto& r : rows) {
      EXPECT_EQ(r.capture, CaptureMethod::polling_admin);
      EXPECT_GE(r.time_ms, d.start_ms);
      EXPECT_LE(r.time_ms, 20 * kDay + 3'600'000);  // today's rows are not put in the future
      tokens += r.input_tokens + r.output_tokens;
      if (r.cost_usd) {
        cost += *r.cost_usd;
      } else {
        unknown = true;
      }
    }
    EXPECT_EQ(tokens, c.tokens);
    if (c.added_cost) {
      EXPECT_NEAR(cost, *c.added_cost, 1e-9);
    } else if (!rows.empty()) {
      EXPECT_TRUE(unknown);
    }
  }
}

// A fake of both admin APIs: one UTC day (today) of usage and cost; refuses other keys.
class FakeAdminApi {
 public:
  FakeAdminApi() {
    const std::int64_t today_s = today_s_;
    server_.Get("/v1/organization/usage/completions", [this, today_s](const httplib::Request& q, httplib::Response& res) {
      if (!authorised(q, "Authorization", "Bearer admin-oa", res)) return;
      json b{{"start_time", today_s}, {"end_time", today_s + 86'400},
             {"results", {{{"model", "gpt-4o"}, {"input_tokens", 1800}, {"input_cached_tokens", 300},
                           {"output_tokens", 500}, {"num_model_requests", 7}}}}};
      res.set_content(json{{"data", {b}}, {"has_more", false}}.dump(), "application/json");
    });
    server_.Get("/v1/organization/costs", [this, today_s](const httplib::Request& q, httplib::Response& res) {
      if (!authorised(q, "Authorization", "Bearer admin-oa", res)) return;
      json b{{"start_time", today_s}, {"end_time", today_s + 86'400},
             {"results", {{{"amount", {{"value", 1.6}, {"currency", "usd"}}}}}}};
      res.set_content(json{{"data", {b}}, {"has_more", false}}.dump(), "application/json");
    });
    server_.Get("/v1/organizations/usage_report/messages", [this](const httplib::Request& q, httplib::Response& res) {
      if (!authorised(q, "x-api-key", "admin-an", res)) return;
      json b{{"starting_at", q.get_param_value("starting_at")},
             {"results", {{{"model", "claude-x"}, {"uncached_input_tokens", 400}, {"output_tokens", 100}}}}};
      res.set_content(json{{"data", {b}}, {"has_more", false}}.dump(), "application/json");
    });
    server_.Get("/v1/organizations/cost_report", [this](const httplib::Request& q, httplib::Response& res) {
      if (!authorised(q, "x-api-key", "admin-an", res)) return;
      json b{{"starting_at", q.get_param_value("starting_at")}, {"results", {{{"amount", "75"}, {"currency", "USD"}}}}};
      res.set_content(json{{"data", {b}}, {"has_more", false}}.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeAdminApi() {
    server_.stop();
    thread_.join();
  }
  std::string base(const char* suffix) const { return "http://127.0.0.1:" + std::to_string(port_) + suffix; }
  // The UTC day this fake reports, read from the clock once.
  std::int64_t day_start_ms() const { return today_s_ * 1000; }

 private:
  bool authorised(const httplib::Request& q, const char* header, const char* value, httplib::Response& res) {
    if (q.get_header_value(header) == value) return true;
    res.status = 401;
    res.set_content(R"({"error":{"message":"invalid admin key"}})", "application/json");
    return false;
  }
  const std::int64_t today_s_ =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
      86'400 * 86'400;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class CollectorsHttp : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env) {
    env["TARN_LOCAL_TOKEN"] = testing::kToken;
    env["TARN_OPENAI_ADMIN_BASE_URL"] = api_.base("/v1");
    env["TARN_ANTHROPIC_ADMIN_BASE_URL"] = api_.base("");
    testing::LaunchOptions o;
    o.env = env;
    b_ = testing::BackendProcess::start(dir_.db(), o);
    ASSERT_TRUE(b_);
  }
  std::pair<int, json> post(const std::string& path, const char* mode = "live") {
    auto c = b_->client();
    auto r = c.Post(path, httplib::Headers{{"X-Tarn-Mode", mode}}, "", "application/json");
    return r ? std::pair{r->status, json::parse(r->body, nullptr, false)} : std::pair{0, json()};
  }
  json get(const std::string& path) {
    auto c = b_->client();
    auto r = c.Get(path);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  FakeAdminApi api_;
  testing::TempDir dir_;
  std::unique_ptr<testing::BackendProcess> b_;
};

TEST_F(CollectorsHttp, SyncRecordsOnlyWhatTheProxyDidNotSee) {
  {
    // The proxy already captured part of the reported day's traffic: a minute ago, inside that
    // day even when a midnight has passed since the fake read the clock.
    Database db(dir_.db());
    migrate(db);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    UsageRow r;
    r.time_ms = std::clamp(now - 60'000, api_.day_start_ms(), api_.day_start_ms() + kDay - 1);
    r.provider = "openai";
    r.model = "gpt-4o";
    r.input_tokens = 1000;
    r.output_tokens = 200;
    r.cost_usd = 1.0;
    r.status = 200;
    Transaction tx(db);
    insert_usage_rows(db, {r});
    tx.commit();
  }
  start({{"TARN_OPENAI_ADMIN_KEY", "admin-oa"}});

  auto [vs, v] = post("/background/providers/openai/validate");
  ASSERT_EQ(vs, 200) << v.dump();
  EXPECT_EQ(v["ok"], true) << v.dump();
  EXPECT_EQ(v["key_source"], "environment");

  auto [ss, s] = post("/background/providers/openai/sync");
  ASSERT_EQ(ss, 200);
  ASSERT_EQ(s["ok"], true) << s.dump();
  EXPECT_EQ(s["delta"]["tokens_added"], 500 + 300 + 300);  // input, output, cached
  EXPECT_NEAR(s["delta"]["cost_added"].get<double>(), 0.6, 1e-9);
  EXPECT_NEAR(get("/stats?source=live")["total_cost"].get<double>(), 1.6, 1e-9);
  int polled = 0;
  const json replay = get("/replay/recent?count=10");
  for (const auto& e : replay["entries"]) polled += e["capture_method"] == "polling_admin";
  EXPECT_EQ(polled, 1) << replay.dump();

  auto [s2, again] = post("/background/providers/openai/sync");
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["delta"]["rows_added"], 0) << again.dump();
  EXPECT_NEAR(get("/stats?source=live")["total_cost"].get<double>(), 1.6, 1e-9);

  // No key for the second provider; unknown providers and demo modes are refused.
  auto [as, a] = post("/background/providers/anthropic/validate");
  EXPECT_EQ(as, 200);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["configured"], false);
  EXPECT_EQ(post("/background/providers/nosuch/sync").first, 404);
  EXPECT_EQ(post("/background/providers/openai/sync", "sandbox").first, 400);
}

TEST_F(CollectorsHttp, SecondProviderAndARefusedKey) {
  start({{"TARN_ANTHROPIC_ADMIN_KEY", "admin-an"}, {"TARN_OPENAI_ADMIN_KEY", "wrong"}});
  auto [vs, v] = post("/background/providers/openai/validate");
  ASSERT_EQ(vs, 200);
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["upstream_status"], 401);
  auto [ss, s] = post("/background/providers/openai/sync");
  EXPECT_EQ(s["ok"], false);
  EXPECT_EQ(get("/stats?source=live")["total_requests"], 0);

  auto [as, a] = post("/background/providers/anthropic/sync");
  ASSERT_EQ(as, 200);
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["delta"]["tokens_added"], 500);
  EXPECT_NEAR(a["delta"]["cost_added"].get<double>(), 0.75, 1e-9);
  EXPECT_NEAR(get("/stats?source=live")["providers"]["anthropic"]["cost"].get<double>(), 0.75, 1e-9);
}

}  // namespace
}  // namespace tarn::backend::collectors
