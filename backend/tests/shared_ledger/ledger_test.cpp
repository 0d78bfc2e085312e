// The shared ledger client against a real PostgreSQL server: admissions of several machines
// on one limit, settlement, leases, replays, secrets and outages.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "pg_server.hpp"
#include "shared_ledger/ledger_config.hpp"
#include "shared_ledger/shared_ledger.hpp"
#include "wait_until.hpp"

namespace tarn::shared_ledger {
namespace {

using testing::wait_until;
using testing::epoch_ms;
using testing::PgServer;
using nlohmann::json;
using Outcome = proxy::SharedVerdict::Outcome;
namespace fs = std::filesystem;

proxy::LimitEntry global_month(double limit) {
  proxy::LimitEntry e;
  e.label = "Global";
  e.window = proxy::Window::cycle;
  e.limit = limit;
  return e;
}

class SharedLedgerPg : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg = testing::shared_server(why);
    ASSERT_NE(pg, nullptr) << why;
    static int n = 0;
    db = "t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    pg->sql("CREATE DATABASE " + db);
    dir = fs::temp_directory_path() / ("tarn-sl-" + db);
    fs::create_directories(dir);
    policy.entries = {global_month(0.03)};
  }
  void TearDown() override {
    ledgers.clear();
    fs::remove_all(dir);
  }

  LedgerConfig config(const std::string& machine, int port = 0) {
    LedgerConfig c;
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = port ? port : pg->port();
    c.dbname = db;
    c.user = "tarn";
    c.sslmode = "disable";
    c.machine = machine;
    c.shared_limits = {limit_key(policy.entries.front())};
    c.lease = std::chrono::seconds(30);
    return c;
  }

  SharedLedger& ledger(const LedgerConfig& c, std::function<std::optional<std::string>(const std::string&)> secret = {},
                       backend::net::Resolver resolver = {}) {
    SharedLedger::Options o;
    o.outbox_path = (dir / (c.machine + std::to_string(ledgers.size()) + ".db")).string();
    o.secret = std::move(secret);
    o.resolver = std::move(resolver);
    o.workers = 4;
    o.retry_every = std::chrono::milliseconds(200);
    ledgers.push_back(std::make_unique<SharedLedger>(o));
    ledgers.back()->configure(c);
    return *ledgers.back();
  }

  proxy::SharedRequest request(double own_usd) {
    proxy::SharedRequest r;
    r.scope = proxy::RequestScope{"openai", "gpt-test", "gpt-test", std::nullopt};
    r.entries = {&policy.entries.front()};
    r.own.usd = own_usd;
    r.now_ms = epoch_ms();
    r.cycle_start_ms = r.now_ms - 86'400'000;
    return r;
  }

  static proxy::SharedVerdict ask(SharedLedger& l, proxy::SharedRequest r) {
    std::promise<proxy::SharedVerdict> p;
    auto f = p.get_future();
    l.admit(std::move(r), [&p](proxy::SharedVerdict v) { p.set_value(std::move(v)); });
    return f.get();
  }

  static backend::UsageRow row(double cost) {
    backend::UsageRow r;
    r.time_ms = epoch_ms();
    r.provider = "openai";
    r.model = "gpt-test";
    r.cost_usd = cost;
    r.status = 200;
    return r;
  }

  std::int64_t count(const std::string& sql) {
    auto c = PgSession::connect(pg->params(), std::chrono::seconds(5));
    auto r = (*c.value)->exec(sql, {}, std::chrono::seconds(10));
    EXPECT_TRUE(r.ok()) << r.error.text;
    return r.ok() && r.value->at(0, 0) ? std::stoll(*r.value->at(0, 0)) : -1;
  }
  std::int64_t db_count(const std::string& sql) {
    PgParams p = pg->params();
    for (auto& [k, v] : p)
      if (k == "dbname") v = db;
    auto c = PgSession::connect(p, std::chrono::seconds(5));
    auto r = (*c.value)->exec(sql, {}, std::chrono::seconds(10));
    EXPECT_TRUE(r.ok()) << r.error.text;
    return r.ok() && r.value->at(0, 0) ? std::stoll(*r.value->at(0, 0)) : -1;
  }

  PgServer* pg = nullptr;
  std::string db;
  fs::path dir;
  proxy::Policy policy;
  std::vector<std::unique_ptr<SharedLedger>> ledgers;
};

// The check and the reservation are one locked step: a burst spread over four machines
// admits exactly what the limit holds, and settled spend then counts as spend.
TEST_F(SharedLedgerPg, FourMachinesAdmitExactlyWhatTheSharedLimitHolds) {
  std::vector<SharedLedger*> machines;
  for (int i = 0; i < 4; ++i) machines.push_back(&ledger(config("m" + std::to_string(i))));
  ASSERT_EQ(ask(*machines[0], request(0.0)).outcome, Outcome::admitted);  // tables made once, up front
  std::atomic<int> admitted{0}, blocked{0};
  std::vector<std::string> held;
  std::mutex held_mu;
  std::vector<std::thread> calls;
  for (int i = 0; i < 200; ++i)
    calls.emplace_back([&, i] {
      auto v = ask(*machines[static_cast<std::size_t>(i % 4)], request(0.008));
      if (v.outcome == Outcome::admitted) {
        ++admitted;
        std::lock_guard lock(held_mu);
        held.push_back(v.reservation);
      } else if (v.outcome == Outcome::blocked) {
        ++blocked;
        EXPECT_NEAR(v.block->own, 0.008, 1e-12);
      }
    });
  for (auto& t : calls) t.join();
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_EQ(blocked.load(), 197);

  // Each admitted call really costs 0.006: 0.018 spent, so one more ceiling of 0.008 fits.
  for (std::size_t i = 0; i < held.size(); ++i) machines[i % 4]->settle(held[i], row(0.006), 100, epoch_ms());
  for (auto* m : machines) ASSERT_TRUE(m->flush(std::chrono::seconds(20)));
  EXPECT_EQ(db_count("SELECT count(*) FROM tarn_ledger_reservations"), 1);  // the warm-up call's
  auto v = ask(*machines[1], request(0.008));
  EXPECT_EQ(v.outcome, Outcome::admitted);
  v = ask(*machines[2], request(0.008));
  ASSERT_EQ(v.outcome, Outcome::blocked);
  EXPECT_NEAR(v.block->used, 0.018, 1e-9);
  EXPECT_NEAR(v.block->reserved, 0.008, 1e-9);
}

// Bins are read per minute at the window's edges and per hour inside it.
TEST_F(SharedLedgerPg, WindowSumsCountEachSettledMinuteExactlyOnce) {
  auto& l = ledger(config("m0"));
  ASSERT_EQ(ask(l, request(0.0)).outcome, Outcome::admitted);
  const std::int64_t base = 29'000'000;  // a minute on an hour boundary (29e6 = 60 * 483333.33…)
  const std::int64_t hour0 = (base / 60 + 1) * 60;  // first minute of an hour
  struct Item { std::int64_t minute; std::int64_t nano; };
  const std::vector<Item> items{{hour0 - 1, 1}, {hour0, 10}, {hour0 + 59, 100}, {hour0 + 60, 1000},
                                {hour0 + 150, 10000}, {hour0 + 181, 100000}};
  json batch = json::array();
  int n = 0;
  for (const Item& it : items)
    batch.push_back(json{{"row_id", "w" + std::to_string(n++)}, {"machine", "m0"}, {"time_ms", it.minute * 60'000},
                         {"settled_ms", it.minute * 60'000 + 59'999}, {"provider", "openai"}, {"model", "gpt-test"},
                         {"model_key", "gpt-test"}, {"project", ""}, {"cost_nano", it.nano}, {"tokens", 1},
                         {"status", 200}, {"blocked", false}});
  PgParams p = pg->params();
  for (auto& [k, v] : p)
    if (k == "dbname") v = db;
  auto c = PgSession::connect(p, std::chrono::seconds(5));
  ASSERT_TRUE(c.ok());
  PgSession& s = **c.value;
  ASSERT_TRUE(s.exec("SELECT tarn_ledger_settle($1::jsonb)", {batch.dump()}, std::chrono::seconds(5)).ok());
  struct Case { std::int64_t from, to, want; const char* what; };
  const std::vector<Case> cases{
      {hour0, hour0 + 59, 110, "one whole hour"},
      {hour0 - 1, hour0 + 59, 111, "an hour and the minute before it"},
      {hour0 + 1, hour0 + 59, 100, "inside one hour"},
      {hour0, hour0 + 60, 1110, "an hour and the first minute of the next"},
      {hour0 - 1, hour0 + 181, 111111, "several hours with partial edges"},
      {hour0 + 61, hour0 + 180, 10000, "a window that starts and ends inside hours"},
      {hour0 + 182, hour0 + 300, 0, "after everything"},
  };
  for (const Case& k : cases) {
    auto r = s.exec("SELECT usd_nano FROM tarn_ledger_window(NULL, NULL, NULL, $1::bigint, $2::bigint)",
                    {std::to_string(k.from), std::to_string(k.to)}, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok()) << r.error.text;
    EXPECT_EQ(std::stoll(*r.value->at(0, 0)), k.want) << k.what;
  }
  // Scope parts narrow the sum; a project limit sees none of these project-less rows.
  auto scoped = s.exec("SELECT w.usd_nano, o.other, q.proj FROM tarn_ledger_window('openai', 'gpt-test', NULL, $1::bigint, $2::bigint) w,"
                       " (SELECT usd_nano AS other FROM tarn_ledger_window('anthropic', NULL, NULL, $1::bigint, $2::bigint)) o,"
                       " (SELECT usd_nano AS proj FROM tarn_ledger_window(NULL, NULL, 'alpha', $1::bigint, $2::bigint)) q",
                       {std::to_string(hour0 - 1), std::to_string(hour0 + 181)}, std::chrono::seconds(5));
  ASSERT_TRUE(scoped.ok()) << scoped.error.text;
  EXPECT_EQ(std::stoll(*scoped.value->at(0, 0)), 111111);
  EXPECT_EQ(std::stoll(*scoped.value->at(0, 1)), 0);
  EXPECT_EQ(std::stoll(*scoped.value->at(0, 2)), 0);
}

// A settlement sent again (its answer was lost) is one row and one amount of spend.
TEST_F(SharedLedgerPg, AReplayedSettlementCountsOnce) {
  auto& l = ledger(config("m0"));
  auto v = ask(l, request(0.008));
  ASSERT_EQ(v.outcome, Outcome::admitted);
  l.settle(v.reservation, row(0.005), 10, epoch_ms());
  ASSERT_TRUE(l.flush(std::chrono::seconds(20)));
  EXPECT_EQ(db_count("SELECT count(*) FROM tarn_ledger_rows"), 1);
  // The same item once more, as the outbox would resend it.
  PgParams p = pg->params();
  for (auto& [k, val] : p)
    if (k == "dbname") val = db;
  auto c = PgSession::connect(p, std::chrono::seconds(5));
  auto rows = (*c.value)->exec(
      "SELECT json_agg(json_build_object('row_id', row_id, 'machine', machine, 'time_ms', time_ms, 'settled_ms',"
      " settled_ms, 'provider', provider, 'model', model, 'model_key', model_key, 'project', project, 'cost_nano',"
      " cost_nano, 'tokens', tokens, 'status', status, 'blocked', blocked))::text FROM tarn_ledger_rows",
      {}, std::chrono::seconds(5));
  ASSERT_TRUE(rows.ok()) << rows.error.text;
  auto again = (*c.value)->exec("SELECT tarn_ledger_settle($1::jsonb)", {*rows.value->at(0, 0)}, std::chrono::seconds(5));
  ASSERT_TRUE(again.ok()) << again.error.text;
  EXPECT_EQ(*again.value->at(0, 0), "0");
  EXPECT_EQ(db_count("SELECT count(*) FROM tarn_ledger_rows"), 1);
  EXPECT_EQ(db_count("SELECT sum(usd_nano) FROM tarn_ledger_minutes"), 5'000'000);
  EXPECT_EQ(db_count("SELECT sum(usd_nano) FROM tarn_ledger_hours"), 5'000'000);
  EXPECT_EQ(db_count("SELECT count(*) FROM tarn_ledger_reservations"), 0);
}

// A machine that dies leaves its reservations only until their lease ends; one that lives
// keeps renewing them while its call runs.
TEST_F(SharedLedgerPg, LeasesEndForADeadMachineAndAreRenewedForALiveOne) {
  LedgerConfig dying = config("dying");
  dying.lease = std::chrono::seconds(1);
  auto& a = ledger(dying);
  ASSERT_EQ(ask(a, request(0.02)).outcome, Outcome::admitted);
  LedgerConfig living = config("living");
  living.lease = std::chrono::seconds(1);
  auto& b = ledger(living);
  auto first = ask(b, request(0.02));
  ASSERT_EQ(first.outcome, Outcome::blocked);
  EXPECT_NEAR(first.block->reserved, 0.02, 1e-9);

  ledgers.front()->stop();  // gone without settling, like a killed process
  EXPECT_TRUE(wait_until([&] { return ask(b, request(0.02)).outcome == Outcome::admitted; }));

  const std::int64_t before = db_count(
      "SELECT (extract(epoch FROM lease_until) * 1000)::bigint FROM tarn_ledger_reservations WHERE machine = 'living'");
  EXPECT_TRUE(wait_until([&] {
    return db_count("SELECT (extract(epoch FROM lease_until) * 1000)::bigint FROM tarn_ledger_reservations"
                    " WHERE machine = 'living'") > before;
  })) << "the live machine's lease was not renewed";
}

// Another person's role: its password comes from the secret store, and it needs no more
// than the rights the README grants.
TEST_F(SharedLedgerPg, ARoleOfItsOwnConnectsWithThePasswordFromTheSecretStore) {
  auto& owner = ledger(config("owner"));
  ASSERT_EQ(ask(owner, request(0.0)).outcome, Outcome::admitted);  // the owner applied the schema
  PgParams p = pg->params();
  for (auto& [k, v] : p)
    if (k == "dbname") v = db;
  auto c = PgSession::connect(p, std::chrono::seconds(5));
  ASSERT_TRUE((*c.value)
                  ->exec_script("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tarn_ledger') THEN"
                                " CREATE ROLE tarn_ledger NOLOGIN; END IF; END $$;"
                                "DROP ROLE IF EXISTS alice_" + db + ";"
                                "CREATE ROLE alice_" + db + " LOGIN PASSWORD 'correct horse' IN ROLE tarn_ledger;"
                                "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO tarn_ledger;"
                                "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO tarn_ledger;",
                                std::chrono::seconds(10))
                  .ok());
  LedgerConfig alice = config("alice-laptop");
  alice.user = "alice_" + db;
  std::string given = "correct horse";
  auto& l = ledger(alice, [&given](const std::string& key) -> std::optional<std::string> {
    if (key == kPasswordSecret) return given;
    return std::nullopt;
  });
  auto v = ask(l, request(0.008));
  ASSERT_EQ(v.outcome, Outcome::admitted) << l.status().detail;
  l.settle(v.reservation, row(0.004), 1, epoch_ms());
  ASSERT_TRUE(l.flush(std::chrono::seconds(20)));
  EXPECT_EQ(db_count("SELECT count(*) FROM tarn_ledger_rows WHERE db_role = 'alice_" + db + "'"), 1);

  given = "wrong";
  LedgerConfig again = alice;
  again.machine = "alice-desktop";
  auto& wrong = ledger(again, [&given](const std::string&) -> std::optional<std::string> { return given; });
  EXPECT_EQ(ask(wrong, request(0.008)).outcome, Outcome::unreachable);
  EXPECT_NE(wrong.status().detail.find("password authentication failed"), std::string::npos) << wrong.status().detail;
}

// The server's name is resolved by the ledger, not by libpq: every address is checked, libpq
// connects to an allowed one by number and keeps the name for the certificate check.
TEST_F(SharedLedgerPg, TheServerIsReachedOnlyAtAnAddressThePolicyAllows) {
  const std::map<std::string, std::vector<std::string>> names{
      // A refused address, one where nobody listens, then the server.
      {"ledger.test", {"169.254.169.254", "127.0.0.2", "127.0.0.1"}},
      {"metadata.test", {"fd00:ec2::254"}},
      {"twice.test", {"169.254.169.254", "100.100.100.200"}},
      {"nas.test", {"10.0.0.7"}},
  };
  const backend::net::Resolver resolver = [&names](const std::string& host, std::string& error) {
    auto it = names.find(host);
    if (it == names.end()) error = "unknown test name " + host;
    return it == names.end() ? std::vector<std::string>{} : it->second;
  };
  auto params = [&](const std::string& host, const std::string& sslmode) {
    PgParams p = pg->params();
    for (auto& [k, v] : p) {
      if (k == "host") v = host;
      if (k == "sslmode") v = sslmode;
    }
    return p;
  };
  for (const std::string host : {"ledger.test", "localhost"}) {  // localhost: the system's resolver
    auto c = PgSession::connect(params(host, "disable"), std::chrono::seconds(5),
                                host == "localhost" ? backend::net::Resolver{} : resolver);
    EXPECT_TRUE(c.ok()) << host << ": " << c.error.text;
    if (!c.ok()) continue;
    EXPECT_EQ((*c.value)->host(), host);
    EXPECT_EQ((*c.value)->address(), "127.0.0.1");
    auto seen = (*c.value)->exec("SELECT host(inet_server_addr())", {}, std::chrono::seconds(5));
    ASSERT_TRUE(seen.ok()) << seen.error.text;
    EXPECT_EQ(seen.value->at(0, 0), "127.0.0.1");
  }

  struct Refused {
    const char* host;
    const char* sslmode;
    std::vector<std::string> says;
  } refused[] = {
      {"169.254.169.254", "verify-full", {"refused to connect to 169.254.169.254: a link-local address"}},
      {"fe80::1", "verify-full", {"refused to connect to fe80::1: a link-local address"}},
      {"::ffff:169.254.169.254", "verify-full", {"a link-local address"}},
      {"metadata.test", "verify-full", {"refused to connect to metadata.test (fd00:ec2::254): a cloud metadata address"}},
      {"twice.test", "verify-ca", {"(169.254.169.254): a link-local", "(100.100.100.200): a cloud metadata address"}},
      // No certificate checked: only this machine, though the LAN is fine over verify-full.
      {"nas.test", "disable", {"(10.0.0.7): not this machine"}},
  };
  for (const Refused& r : refused) {
    auto c = PgSession::connect(params(r.host, r.sslmode), std::chrono::milliseconds(1500), resolver);
    EXPECT_FALSE(c.ok()) << r.host;
    EXPECT_TRUE(c.error.connection) << r.host;
    for (const std::string& part : r.says) EXPECT_NE(c.error.text.find(part), std::string::npos) << c.error.text;
  }

  // The ledger's status says why, and no call is admitted against a refused server.
  LedgerConfig cfg = config("m-metadata");
  cfg.host = "metadata.test";
  cfg.sslmode = "verify-full";
  auto& l = ledger(cfg, {}, resolver);
  EXPECT_EQ(ask(l, request(0.008)).outcome, Outcome::unreachable);
  EXPECT_EQ(l.status().state, SharedLedger::State::unreachable);
  EXPECT_NE(l.status().detail.find("refused to connect to metadata.test (fd00:ec2::254): a cloud metadata address"),
            std::string::npos)
      << l.status().detail;
}

// Without the server: refused by default, or admitted on the local ledger when chosen; rows
// kept meanwhile reach the server once when it can be reached.
TEST_F(SharedLedgerPg, WhileUnreachableCallsAreRefusedOrLocalAndRowsWaitInTheOutbox) {
  const int closed_port = 1;  // nobody listens there
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "refuse");
    LedgerConfig c = config(local ? "m-local" : "m-refuse", closed_port);
    c.local_when_unreachable = local;
    auto& l = ledger(c);
    auto v = ask(l, request(0.008));
    EXPECT_EQ(v.outcome, local ? Outcome::local : Outcome::unreachable);
    EXPECT_TRUE(v.reservation.empty());
    if (!local) {
      EXPECT_EQ(v.message,
                "Tarn blocked this request: the shared ledger is unreachable, so the shared Global monthly budget limit "
                "of $0.03 cannot be checked against the spend of every machine. The request was not sent.");
    }
    EXPECT_EQ(l.status().state, SharedLedger::State::unreachable);
    // libpq's two lines read as two sentences on one line.
    EXPECT_NE(l.status().detail.find("failed: Connection refused. Is the server running on that host"),
              std::string::npos)
        << l.status().detail;
    l.settle("", row(0.001), 1, epoch_ms());
    l.settle("", row(0.002), 1, epoch_ms());
    EXPECT_FALSE(l.flush(std::chrono::milliseconds(300)));
    auto view = l.spend(0, {}, epoch_ms(), 0);
    EXPECT_FALSE(view.reachable);
    EXPECT_EQ(view.local_only.rows, 2);
    EXPECT_EQ(view.local_only.cost_nano, 3'000'000);

    c.port = pg->port();
    l.configure(c);
    ASSERT_TRUE(l.flush(std::chrono::seconds(20)));
    EXPECT_EQ(l.status().state, SharedLedger::State::connected);
  }
  EXPECT_EQ(db_count("SELECT count(*) FROM tarn_ledger_rows"), 4);
  EXPECT_EQ(db_count("SELECT sum(cost_nano) FROM tarn_ledger_rows"), 6'000'000);
}

TEST(SharedLedgerConfig, SettingsAreCheckedBeforeTheyAreUsed) {
  struct Case { json doc; const char* error; };
  const json base{{"enabled", true}, {"host", "127.0.0.1"}, {"user", "alice"}, {"machine", "laptop"}};
  auto with = [&](json patch) { json d = base; d.merge_patch(patch); return d; };
  const std::vector<Case> cases{
      {base, ""},
      {with({{"host", "db.example.org"}}), ""},  // verify-full by default off this machine
      {with({{"host", "db.example.org"}, {"sslmode", "require"}}), "must be reached over TLS that checks the server"},
      {with({{"host", "db.example.org"}, {"sslmode", "disable"}}), "must be reached over TLS"},
      {with({{"host", "localhost"}, {"sslmode", "disable"}}), ""},
      {with({{"host", "10.0.0.5"}}), ""},  // a server on the LAN, verify-full by default
      {with({{"host", "169.254.169.254"}}), "is refused: a link-local address"},
      {with({{"host", "fd00:ec2::254"}}), "is refused: a cloud metadata address"},
      {with({{"host", "::ffff:169.254.169.254"}, {"enabled", false}}), "is refused: a link-local address"},
      {with({{"user", ""}}), "user is needed"},
      {with({{"host", "a b"}}), "host must name one server"},
      {with({{"port", 70000}}), "port must be"},
      {with({{"machine", "my laptop"}}), "machine must be"},
      {with({{"when_unreachable", "guess"}}), "when_unreachable must be"},
      {with({{"lease_seconds", 0}}), "lease_seconds must be"},
      {with({{"sslrootcert", "relative/ca.pem"}}), "absolute file path"},
      {with({{"sslmode", "verify-none"}}), "sslmode must be one of"},
      {with({{"shared_limits", "all"}}), "shared_limits must be a list"},
      {json{{"enabled", false}}, ""},  // off needs nothing
  };
  for (const Case& k : cases) {
    auto r = parse_config(k.doc);
    if (std::string(k.error).empty()) {
      EXPECT_TRUE(r.ok()) << k.doc.dump() << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << k.doc.dump();
      EXPECT_NE(r.error().find(k.error), std::string::npos) << r.error();
    }
  }
  auto off_site = parse_config(with({{"host", "db.example.org"}}));
  EXPECT_EQ(effective_sslmode(*off_site), "verify-full");
  // No password at all when none is saved: libpq must not be handed an empty one.
  for (const auto& [k, v] : connection_params(*off_site, std::nullopt, std::nullopt)) EXPECT_NE(k, "password");
}

TEST(SharedLedgerConfig, ALimitHasTheSameKeyOnEveryMachineWhateverItsLabel) {
  proxy::LimitEntry bucket = global_month(100), legacy = global_month(100);
  legacy.legacy_budget = true;
  legacy.label = "Global budget";
  EXPECT_EQ(limit_key(bucket), limit_key(legacy));
  proxy::LimitEntry project = global_month(100);
  project.window = proxy::Window::monthly;
  project.project = "alpha";
  EXPECT_EQ(limit_key(project), R"(["rolling_30_days","alpha",null,null])");
  EXPECT_NE(limit_key(project), limit_key(bucket));
}

}  // namespace
}  // namespace tarn::shared_ledger
