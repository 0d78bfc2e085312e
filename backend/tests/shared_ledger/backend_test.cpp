// Four real tarn-backend processes on one shared ledger, in front of one fake provider: the
// burst on a small budget, a killed backend, a restarted server and a cut link.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../blackbox/backend_process.hpp"
#include "../proxy/fake_upstream.hpp"
#include "../proxy/ws_peers.hpp"
#include "pg_server.hpp"
#include "tcp_relay.hpp"
#include "wait_until.hpp"

namespace tarn::shared_ledger {
namespace {

using testing::wait_until;
using backend::testing::BackendProcess;
using backend::testing::LaunchOptions;
using backend::testing::TempDir;
using nlohmann::json;

const char* const kGlobalMonth = R"(["tarn_month",null,null,null])";
const char* const kCall = R"({"model":"%s","max_tokens":1000,"messages":[{"role":"user","content":"hi"}]})";

struct Machine {
  std::string name;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<testing::TcpRelay> relay;
  std::unique_ptr<BackendProcess> proc;
};

struct Answer {
  int status = 0;  // 0: no answer (the backend died)
  std::string body;
};

class FourBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg = testing::shared_server(why);
    ASSERT_NE(pg, nullptr) << why;
    static int n = 0;
    db = "b" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    pg->sql("CREATE DATABASE " + db);
  }

  // Starts machine i; `ledger` is merged into its shared ledger settings. Its OpenAI calls go to
  // `openai` (the fake provider by default).
  void launch(int i, double budget, json ledger = json::object(), bool relayed = false, std::string openai = {}) {
    Machine& m = machines[static_cast<std::size_t>(i)];
    m.name = "m" + std::to_string(i);
    m.dir = std::make_unique<TempDir>();
    if (relayed) m.relay = std::make_unique<testing::TcpRelay>(pg->port());
    LaunchOptions o;
    o.env = {{"TARN_LOCAL_TOKEN", backend::testing::kToken},
             {"TARN_CATALOGUE_PATH", TARN_PROXY_FIXTURES "/fixture_catalogue.json"},
             {"TARN_PROXY_UPSTREAM_OPENAI", openai.empty() ? upstream.base() + "/v1" : openai}};
    m.proc = BackendProcess::start(m.dir->db(), o);
    ASSERT_TRUE(m.proc);
    auto c = page(i);
    auto cur = c.Get("/settings");
    ASSERT_TRUE(cur && cur->status == 200);
    json limits{{"enforced_limits_v1", {{"global", {{"budget", {{"monthly", {{"enabled", true}, {"limit", budget}}}}}}}}},
                {"expected_limits_revision", json::parse(cur->body)["limits_revision"]}};
    auto r = c.Post("/settings", limits.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    json cfg{{"enabled", true},        {"host", "127.0.0.1"},
             {"port", m.relay ? m.relay->port() : pg->port()},
             {"dbname", db},           {"user", "tarn"},
             {"sslmode", "disable"},   {"machine", m.name},
             {"shared_limits", {kGlobalMonth}}, {"lease_seconds", 30}};
    cfg.merge_patch(ledger);
    r = c.Post("/shared-ledger", cfg.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    ASSERT_TRUE(wait_until([&] { return state(i) == "connected"; })) << m.name << " never reached the ledger";
  }

  httplib::Client page(int i) {
    httplib::Client c = machines[static_cast<std::size_t>(i)].proc->client();
    c.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(machines[static_cast<std::size_t>(i)].proc->port())},
                           {"X-Tarn-Local-Token", backend::testing::kToken},
                           {"X-Tarn-Mode", "live"}});
    return c;
  }

  std::string state(int i) {
    auto r = page(i).Get("/shared-ledger");
    return r && r->status == 200 ? json::parse(r->body)["status"].value("state", "") : "";
  }
  json spend(int i) {
    auto r = page(i).Get("/shared-ledger/spend");
    return r && r->status == 200 ? json::parse(r->body) : json();
  }

  Answer call(int i, const char* model) {
    httplib::Client c("127.0.0.1", machines[static_cast<std::size_t>(i)].proc->port());
    c.set_read_timeout(std::chrono::seconds(60));
    char body[256];
    std::snprintf(body, sizeof body, kCall, model);
    auto r = c.Post("/proxy/openai/v1/chat/completions", {{"Authorization", "Bearer sk-test"}}, body, "application/json");
    return r ? Answer{r->status, r->body} : Answer{};
  }

  std::int64_t db_int(const std::string& sql) {
    PgParams p = pg->params();
    for (auto& [k, v] : p)
      if (k == "dbname") v = db;
    auto c = PgSession::connect(p, std::chrono::seconds(5));
    if (!c.ok()) return -1;
    auto r = (*c.value)->exec(sql, {}, std::chrono::seconds(10));
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error.text;
    return r.ok() && r.value->at(0, 0) ? std::stoll(*r.value->at(0, 0)) : 0;
  }

  // Settled spend is counted once in the bins: their sum is the rows' sum.
  void expect_bins_match_rows() {
    const std::int64_t rows = db_int("SELECT COALESCE(sum(cost_nano), 0) FROM tarn_ledger_rows WHERE NOT blocked");
    EXPECT_EQ(db_int("SELECT COALESCE(sum(usd_nano), 0) FROM tarn_ledger_minutes"), rows);
    EXPECT_EQ(db_int("SELECT COALESCE(sum(usd_nano), 0) FROM tarn_ledger_hours"), rows);
  }

  testing::PgServer* pg = nullptr;
  std::string db;
  proxy::testing::FakeUpstream upstream{260};
  std::array<Machine, 4> machines;
};

// Each call reserves its ceiling of about $0.008: a $0.03 budget holds three, whichever
// backends the 200 calls land on.
TEST_F(FourBackends, TwoHundredConcurrentCallsOnABudgetForThreeAdmitExactlyThree) {
  for (int i = 0; i < 4; ++i) launch(i, 0.03);
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::mutex text_mu;
  std::string refusal;
  std::vector<std::thread> calls;
  for (int i = 0; i < 200; ++i)
    calls.emplace_back([&, i] {
      Answer a = call(i % 4, "hold");
      if (a.status == 200) ++ok;
      else if (a.status == 403) {
        ++refused;
        std::lock_guard lock(text_mu);
        if (a.body.find("shared by every machine") != std::string::npos) refusal = a.body;
      } else ++other;
    });
  ASSERT_TRUE(wait_until([&] { return refused.load() + other.load() >= 197; }, std::chrono::seconds(60)));
  EXPECT_EQ(upstream.holding.load(), 3);
  upstream.release();
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(refused.load(), 197);
  EXPECT_EQ(other.load(), 0);
  EXPECT_NE(refusal.find("Global monthly budget limit of $0.03 would be exceeded"), std::string::npos) << refusal;

  // Every answered call is one row in the shared ledger, and the pages see them all.
  EXPECT_TRUE(wait_until([&] { return db_int("SELECT count(*) FROM tarn_ledger_rows") == 200; }));
  EXPECT_EQ(db_int("SELECT count(*) FROM tarn_ledger_rows WHERE NOT blocked"), 3);
  EXPECT_EQ(db_int("SELECT count(*) FROM tarn_ledger_reservations"), 0);
  expect_bins_match_rows();
  const json view = spend(2);
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view["state"], "connected");
  EXPECT_EQ(view["limits"].size(), 1u);
  // The whole is the sum of what each backend counted on its own (once each has stored its rows).
  const double total = view["total"]["spend_usd"].get<double>();
  double local_sum = 0;
  EXPECT_TRUE(wait_until([&] {
    local_sum = 0;
    for (int i = 0; i < 4; ++i) local_sum += spend(i)["this_machine_local"]["spend_usd"].get<double>();
    return std::abs(local_sum - total) < 1e-9;
  })) << local_sum << " counted locally, " << total << " in the shared ledger";
  EXPECT_GT(total, 0);
}

// A backend killed while its calls run leaves reservations that end with their lease; the
// other backends admit what the budget allows meanwhile and the rest once the lease is over.
TEST_F(FourBackends, AKilledBackendsReservationsEndWithItsLease) {
  for (int i = 0; i < 3; ++i) launch(i, 0.04, json{{"lease_seconds", 2}});  // room for four ceilings
  std::vector<std::thread> held;
  for (int k = 0; k < 3; ++k) held.emplace_back([&] { call(0, "hold"); });
  ASSERT_TRUE(wait_until([&] { return upstream.holding.load() == 3; }));
  std::thread meanwhile([&] { EXPECT_EQ(call(1, "hold").status, 200); });
  ASSERT_TRUE(wait_until([&] { return upstream.holding.load() == 4; }));
  EXPECT_EQ(call(2, "gpt-test").status, 403);  // full

  machines[0].proc->signal(SIGKILL);
  machines[0].proc->wait_exit(std::chrono::seconds(10));
  // Nothing of the dead machine outlives its lease (2 s from its last renewal).
  EXPECT_EQ(db_int("SELECT count(*) FROM tarn_ledger_reservations WHERE machine = 'm0'"
                   " AND lease_until > clock_timestamp() + interval '2 seconds'"),
            0);
  EXPECT_TRUE(wait_until([&] { return call(2, "gpt-test").status == 200; }));
  // Its calls were reserved a few milliseconds apart: the first lease to end made room, the
  // others end right after.
  EXPECT_TRUE(wait_until([&] {
    return db_int("SELECT count(*) FROM tarn_ledger_reservations WHERE machine = 'm0'"
                  " AND lease_until > clock_timestamp()") == 0;
  }));
  upstream.release();
  meanwhile.join();
  for (auto& t : held) t.join();
}

// The server restarts like a crash in the middle of a burst: every answered call ends up in
// the shared ledger exactly once.
TEST_F(FourBackends, AServerRestartDuringABurstLosesNothingAndCountsNothingTwice) {
  for (int i = 0; i < 4; ++i) launch(i, 100);
  std::atomic<int> answered{0}, ok{0}, refused{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 40; ++k) {
        Answer a = call(i, "gpt-test");
        if (a.status == 200) ++ok;
        else if (a.status == 403) ++refused;  // the ledger could not be asked
        else ++other;
        ++answered;
      }
    });
  ASSERT_TRUE(wait_until([&] { return answered.load() >= 40; }));
  pg->stop("immediate");
  pg->start_again();
  for (auto& t : callers) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(ok.load(), 40);
  EXPECT_TRUE(wait_until([&] { return db_int("SELECT count(*) FROM tarn_ledger_rows") == 160; }))
      << db_int("SELECT count(*) FROM tarn_ledger_rows") << " rows";
  EXPECT_EQ(db_int("SELECT count(*) FROM tarn_ledger_rows WHERE NOT blocked"), ok.load());
  EXPECT_EQ(db_int("SELECT count(*) FROM tarn_ledger_rows WHERE blocked"), refused.load());
  expect_bins_match_rows();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(wait_until([&] { return spend(i).value("complete", false); })) << i;
}

// Two backends lose every answer from the server for a while. The one that refuses when
// unreachable says so; the one that chose the local ledger admits; the others go on. When
// the link returns, both catch up: no row twice, no reservation left behind.
TEST_F(FourBackends, ACutLinkBehavesAsChosenAndCatchesUpWithoutDuplicates) {
  launch(0, 100, json::object(), true);
  launch(1, 100, json{{"when_unreachable", "local"}}, true);
  launch(2, 100);
  std::map<int, int> answers;
  auto count = [&](int i, const Answer& a) {
    ++answers[i];
    return a;
  };
  EXPECT_EQ(count(0, call(0, "gpt-test")).status, 200);
  EXPECT_EQ(count(1, call(1, "gpt-test")).status, 200);

  machines[0].relay->cut();
  machines[1].relay->cut();
  const Answer refused = count(0, call(0, "gpt-test"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("the shared ledger is unreachable"), std::string::npos) << refused.body;
  EXPECT_EQ(count(1, call(1, "gpt-test")).status, 200);  // on the local ledger
  EXPECT_EQ(count(1, call(1, "gpt-test")).status, 200);
  EXPECT_EQ(count(2, call(2, "gpt-test")).status, 200);
  const json cut_view = spend(1);
  EXPECT_EQ(cut_view["state"], "unreachable");
  EXPECT_TRUE(cut_view["total"].is_null());  // no figure that looks whole
  EXPECT_FALSE(cut_view["complete"].get<bool>());
  EXPECT_GE(cut_view["local_only"]["rows"].get<int>(), 2);

  machines[0].relay->mend();
  machines[1].relay->mend();
  EXPECT_TRUE(wait_until([&] { return spend(0).value("complete", false) && spend(1).value("complete", false); }));
  for (int i : {0, 1, 2})
    EXPECT_EQ(db_int("SELECT count(*) FROM tarn_ledger_rows WHERE machine = 'm" + std::to_string(i) + "'"), answers[i])
        << "m" << i;
  // The reservation whose answer was lost was given back, well before its 30 s lease.
  EXPECT_EQ(db_int("SELECT count(*) FROM tarn_ledger_reservations"), 0);
  expect_bins_match_rows();
  const json view = spend(1);
  EXPECT_EQ(view["state"], "connected");
  EXPECT_EQ(view["machines"].size(), 3u);
}

// A WebSocket message under a shared limit is admitted in the shared ledger as an HTTP call is:
// reserved while its response streams, settled once with the cost its response.completed
// reports, counted against HTTP calls of another machine, refused once HTTP calls there have
// spent the budget, and refused while the server cannot be reached.
TEST_F(FourBackends, AWebSocketMessageIsAdmittedAndSettledInTheSharedLedger) {
  proxy::testing::WsProvider ws_provider;
  launch(0, 0.02);
  launch(1, 0.02, json::object(), true, ws_provider.base() + "/v1");
  const int port = machines[1].proc->port();
  auto create = [](const char* model, int max_output) {
    return json{{"type", "response.create"}, {"model", model}, {"max_output_tokens", max_output}, {"input", "hi"}};
  };
  auto rows_of_m1 = [&] { return db_int("SELECT count(*) FROM tarn_ledger_rows WHERE machine = 'm1'"); };

  {
    proxy::testing::WsClient held(port);
    held.send(create("hold", 100));
    EXPECT_TRUE(wait_until([&] { return db_int("SELECT count(*) FROM tarn_ledger_reservations WHERE machine = 'm1'") == 1; }));
    held.drop();  // mid-response: what was seen is settled, and the reservation goes with it
  }
  EXPECT_TRUE(wait_until([&] { return rows_of_m1() == 1; }));
  auto turns = proxy::testing::converse(port, {create("gpt-test", 100)});
  EXPECT_EQ(turns.at(0).back()["type"], "response.completed");
  EXPECT_TRUE(wait_until([&] { return rows_of_m1() == 2; }));
  EXPECT_EQ(db_int("SELECT count(*) FROM tarn_ledger_reservations"), 0);
  // 1000 input tokens at $2/M, 200 cached at $0.5/M, 30 output at $8/M.
  EXPECT_EQ(db_int("SELECT sum(cost_nano) FROM tarn_ledger_rows WHERE machine = 'm1' AND model = 'gpt-test'"), 2'340'000);
  expect_bins_match_rows();

  // About $0.0024 spent on m1; each HTTP call on m0 reserves $0.008 and costs $0.0054. The third
  // fits m0's own ledger, not the shared one.
  EXPECT_EQ(call(0, "gpt-test").status, 200);
  EXPECT_EQ(call(0, "gpt-test").status, 200);
  const Answer third = call(0, "gpt-test");
  EXPECT_EQ(third.status, 403);
  EXPECT_NE(third.body.find("shared by every machine"), std::string::npos) << third.body;
  EXPECT_TRUE(wait_until([&] { return db_int("SELECT count(*) FROM tarn_ledger_rows WHERE machine = 'm0'") == 3; }));

  // m1's own ledger has room for the message; the shared budget has not.
  auto refused = proxy::testing::converse(port, {create("gpt-test", 1000)});
  ASSERT_EQ(refused.at(0).size(), 1u);
  EXPECT_EQ(refused[0][0]["type"], "error");
  EXPECT_EQ(refused[0][0]["status"], 403);
  EXPECT_NE(refused[0][0].dump().find("shared by every machine"), std::string::npos) << refused[0][0].dump();

  machines[1].relay->cut();
  auto unreachable = proxy::testing::converse(port, {create("gpt-test", 10)});
  ASSERT_EQ(unreachable.at(0).size(), 1u);
  EXPECT_NE(unreachable[0][0].dump().find("the shared ledger is unreachable"), std::string::npos)
      << unreachable[0][0].dump();
  EXPECT_EQ(ws_provider.messages.load(), 2);
  machines[1].relay->mend();
  EXPECT_TRUE(wait_until([&] { return rows_of_m1() == 4; }));  // the two refusals, once each
  EXPECT_EQ(db_int("SELECT count(*) FROM tarn_ledger_reservations"), 0);
}

}  // namespace
}  // namespace tarn::shared_ledger
