#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <random>

#include "storage/document_store.hpp"
#include "storage/json_text.hpp"

#include <nlohmann/json.hpp>
#include "small_disk.hpp"
#include "support/migrated_db.hpp"
#include "storage/schema.hpp"
#include "storage/spend_journal.hpp"
#include "storage/usage_queries.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend {
namespace {

using TempDb = testing::MigratedDb;

UsageRow row(std::int64_t t, std::optional<double> cost, const char* provider = "openai", bool blocked = false) {
  UsageRow r;
  r.time_ms = t;
  r.provider = provider;
  r.model = "gpt-4o";
  r.input_tokens = 10;
  r.output_tokens = 5;
  r.cost_usd = cost;
  r.blocked = blocked;
  r.status = blocked ? 429 : 200;
  return r;
}

TEST_F(TempDb, MigrationSetsTheVersionAndRefusesNewerDatabases) {
  Database db(path_);
  EXPECT_EQ(schema_version(db), kSchemaVersion);
  migrate(db);  // idempotent
  EXPECT_EQ(schema_version(db), kSchemaVersion);
  db.exec("PRAGMA user_version=99");
  EXPECT_THROW(migrate(db), DbError);
}

TEST_F(TempDb, WindowAggregatesMatchTheRows) {
  // Random rows over three days; every window sum from buckets + edges must equal a plain
  // count over the rows themselves.
  std::mt19937 rng(7);
  const std::int64_t t0 = 1'797'000'000'000;
  std::vector<UsageRow> rows;
  for (int i = 0; i < 3000; ++i) {
    const std::int64_t t = t0 + static_cast<std::int64_t>(rng() % (3 * 86'400'000u));
    std::optional<double> cost;
    if (rng() % 5 != 0) cost = static_cast<double>(rng() % 1000) / 100.0;
    rows.push_back(row(t, cost, rng() % 2 ? "openai" : "anthropic", rng() % 10 == 0));
    if (rng() % 7 == 0) rows.back().project = "apollo";
    if (cost && rng() % 9 == 0) rows.back().cost_partial = true;
  }
  seed(rows);
  UsageQueries q(path_);
  for (int w = 0; w < 40; ++w) {
    const std::int64_t a = t0 + static_cast<std::int64_t>(rng() % (3 * 86'400'000u));
    const std::int64_t b = a + static_cast<std::int64_t>(rng() % (2 * 86'400'000u));
    Agg expect;
    for (const auto& r : rows) {
      if (r.time_ms < a || r.time_ms >= b) continue;
      ++expect.requests;
      if (r.blocked) ++expect.blocked_rows;
      else if (r.cost_usd) {
        ++expect.known_rows;
        expect.cost_known += *r.cost_usd;
        if (r.cost_partial) ++expect.partial_rows;
      } else {
        ++expect.unknown_rows;
      }
    }
    const Agg got = q.total(Mode::live, Source::api, a, b);
    EXPECT_EQ(got.requests, expect.requests) << a << " " << b;
    EXPECT_EQ(got.known_rows, expect.known_rows);
    EXPECT_EQ(got.unknown_rows, expect.unknown_rows);
    EXPECT_EQ(got.partial_rows, expect.partial_rows);
    EXPECT_EQ(got.blocked_rows, expect.blocked_rows);
    EXPECT_NEAR(got.cost_known, expect.cost_known, 1e-6);
  }
  EXPECT_EQ(q.total(Mode::live, Source::api, 0, std::int64_t{1} << 60).requests, static_cast<std::int64_t>(rows.size()));
  // Other modes and sources see none of it.
  EXPECT_EQ(q.total(Mode::sandbox, Source::api, 0, t0 * 2).requests, 0);
  EXPECT_EQ(q.total(Mode::live, Source::frontier, 0, t0 * 2).requests, 0);
}

TEST(Migration, DailyBucketsAreBuiltFromTheHourlyOnes) {
  const auto path = std::filesystem::temp_directory_path() / ("tarn-migrate-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  {
    Database db(path.string());
    migrate(db, 1);
    db.exec("INSERT INTO usage_hourly VALUES('live','api',86400000,'openai','gpt-4o','',2,10,5,0,0,1.5,2,0,0,0,100),"
            "('live','api',90000000,'openai','gpt-4o','',1,10,5,0,0,0,0,1,0,0,50),"
            "('live','api',172800000,'openai','gpt-4o','',4,10,5,0,0,4,4,0,0,0,10)");
    migrate(db);
    EXPECT_EQ(schema_version(db), kSchemaVersion);
  }
  UsageQueries q(path.string());
  const Agg day = q.total(Mode::live, Source::api, 86'400'000, 172'800'000);
  EXPECT_EQ(day.requests, 3);
  EXPECT_EQ(day.unknown_rows, 1);
  EXPECT_DOUBLE_EQ(day.cost_known, 1.5);
  EXPECT_EQ(q.total(Mode::live, Source::api, 0, std::int64_t{1} << 40).requests, 7);
  std::filesystem::remove(path);
}

TEST_F(TempDb, BatchedSinkCommitsEverythingOnFlushAndStop) {
  {
    UsageStore store(path_, UsageStoreOptions{64, std::chrono::milliseconds(20), 100000});
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(store.record(row(1000 + i, 0.01)));
    store.flush();
    EXPECT_EQ(store.committed(), 1000u);
    for (int i = 0; i < 10; ++i) store.record(row(5000 + i, std::nullopt));
    store.stop();
    EXPECT_FALSE(store.record(row(9000, 1.0)));  // closed
    EXPECT_EQ(store.committed(), 1010u);
    EXPECT_EQ(store.dropped(), 1u);
  }
  UsageQueries q(path_);
  EXPECT_EQ(q.row_count(), 1010);
  const auto recent = q.recent(Mode::live, true, Source::api, 3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].time_ms, 5009);
  EXPECT_FALSE(recent[0].cost_usd.has_value());  // unknown stays unknown, not 0
}

TEST_F(TempDb, FullQueueRefusesInsteadOfGrowing) {
  UsageStore store(path_, UsageStoreOptions{500, std::chrono::milliseconds(1000), 5});
  int accepted = 0;
  for (int i = 0; i < 50; ++i) accepted += store.record(row(i, 1.0)) ? 1 : 0;
  store.stop();
  EXPECT_LT(accepted, 50);
  EXPECT_EQ(store.committed() + store.dropped(), 50u);
}

TEST_F(TempDb, DocumentsAndGrants) {
  DocumentStore docs(path_);
  EXPECT_FALSE(docs.get("a"));
  docs.put("a", "1", 1);
  docs.put_all({{"a", "2"}, {"b", "3"}}, 2);
  EXPECT_EQ(docs.get("a"), "2");
  EXPECT_EQ(docs.get("b"), "3");
  CreditGrant g{0, "live", "openai", "promotional_credit", 25, "launch", "api", "2026-12-01", "", 5};
  const auto id = docs.add_grant(g);
  g.provider = "anthropic";
  docs.add_grant(g);
  g.mode = "sandbox";
  docs.add_grant(g);
  EXPECT_EQ(docs.grants("live", "").size(), 2u);
  EXPECT_EQ(docs.grants("live", "openai").size(), 1u);
  EXPECT_FALSE(docs.delete_grant("sandbox", id));  // another mode's id
  EXPECT_TRUE(docs.delete_grant("live", id));
  EXPECT_FALSE(docs.delete_grant("live", id));
}

}  // namespace
}  // namespace tarn::backend

namespace tarn::backend {
namespace {

TEST(SpendJournal, LinesKeepEveryFieldAndSkipTornOnes) {
  UsageRow r;
  r.time_ms = 1234;
  r.mode = Mode::sandbox;
  r.source = Source::frontier;
  r.capture = CaptureMethod::polling_admin;
  r.provider = "anthropic";
  r.model = "claude \"x\"\n";
  r.project = "p1";
  r.input_tokens = 1;
  r.output_tokens = 2;
  r.cached_input_tokens = 3;
  r.cache_creation_tokens = 4;
  r.cost_usd = 0.0000345;
  r.cost_partial = true;
  r.latency_ms = 9;
  r.status = 429;
  r.blocked = true;
  r.block_reason = "why";
  r.endpoint = "/proxy/anthropic/v1/messages";
  const std::string line = journal_line(7, r);
  auto back = parse_journal_line(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, 7u);
  EXPECT_EQ(journal_line(7, back->second), line);
  UsageRow unknown;
  EXPECT_FALSE(parse_journal_line(journal_line(8, unknown)).value().second.cost_usd.has_value());
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, line.size() / 2, line.size() - 3})
    EXPECT_FALSE(parse_journal_line(line.substr(0, cut))) << cut;
}

// The journal's hand-written JSON reads back as the JSON library writes it, malformed UTF-8
// replaced the same way, numbers exact.
TEST(JsonText, StringsAndNumbersReadBackAsTheLibraryWritesThem) {
  const std::string strings[] = {"plain", "quote \" backslash \\ slash /", std::string("nul \0 and \x1f", 12), "tab\tnl\ncr\r",
                                 "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "lone \xC3", "bad \xFF\xFE", "overlong \xC0\xAF",
                                 "surrogate \xED\xA0\x80", "past \xF4\x90\x80\x80", ""};
  for (const auto& s : strings) {
    std::string mine;
    json_text::append_string(mine, s);
    EXPECT_EQ(mine, nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << s;
  }
  for (double x : {0.0, 0.1, 1.0 / 3.0, 123456.789e-12, 1e300, -2.5}) {
    std::string mine;
    json_text::append_number(mine, std::optional<double>(x));
    EXPECT_EQ(nlohmann::json::parse(mine).get<double>(), x) << mine;
  }
  std::string none;
  json_text::append_number(none, std::optional<double>(std::nan("")));
  EXPECT_EQ(none, "null");
}

TEST_F(TempDb, AKilledWriterLosesNoRecordedRow) {
  // The child records rows and is killed at once: nothing had time to be committed.
  const pid_t child = ::fork();
  if (child == 0) {
    UsageStore store(path_, UsageStoreOptions{500, std::chrono::hours(1)});
    for (int i = 0; i < 37; ++i) store.record(row(1000 + i, 0.25));
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  {
    UsageStore store(path_);
    EXPECT_EQ(store.replayed(), 37u);
  }
  UsageQueries q(path_);
  EXPECT_EQ(q.row_count(), 37);
  EXPECT_DOUBLE_EQ(q.total(Mode::live, Source::api, 0, 1'000'000).cost_known, 37 * 0.25);
  // Replayed once: a second start finds nothing left to add.
  UsageStore again(path_);
  EXPECT_EQ(again.replayed(), 0u);
  again.stop();
  EXPECT_EQ(UsageQueries(path_).row_count(), 37);
}

// Each case runs on a small disk of its own that really fills up.
TEST(FullDisk, ARefusingDiskDelaysRowsWithAWarningAndLosesNone) {
  const auto report = testing::on_small_disk(8u << 20, [](const std::string& dir) -> std::string {
    const std::string path = dir + "/tarn.db";
    {
      Database db(path);
      migrate(db);
    }
    std::mutex mu;
    std::vector<std::string> reports;
    UsageStoreOptions o{50, std::chrono::milliseconds(5)};
    o.max_retry_delay = std::chrono::milliseconds(50);
    o.journal_room = 1u << 20;
    o.on_trouble = [&](const std::string& d) {
      std::lock_guard lock(mu);
      reports.push_back(d);
    };
    UsageStore store(path, o);
    testing::fill_disk(dir);
    for (int i = 0; i < 200; ++i)
      if (!store.record(row(10'000 + i, 0.01))) return "row " + std::to_string(i) + " was refused";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!store.trouble() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string failures;
    if (!store.trouble() || store.trouble()->find("The disk refuses the spend rows") == std::string::npos)
      failures += "no trouble reported; ";
    if (store.dropped() != 0) failures += "rows dropped; ";
    std::filesystem::remove(dir + "/filler");
    store.flush();
    if (store.committed() != 200) failures += std::to_string(store.committed()) + " committed; ";
    if (store.trouble()) failures += "the trouble stays; ";
    {
      std::lock_guard lock(mu);
      if (reports.size() < 2 || reports.front().empty() || !reports.back().empty()) failures += "no all-clear reported; ";
    }
    store.stop();
    if (UsageQueries(path).row_count() != 200) failures += "rows missing in the database; ";
    return failures;
  });
  if (!report) GTEST_SKIP() << "no private mount namespace for a small disk here";
  EXPECT_EQ(*report, "");
}

// The disk fills up, then the process is killed: every row recorded before its spend could no
// longer be kept is in the journal's room and comes back at the next start.
TEST(FullDisk, AFullDiskThenAKillLosesNoRecordedRow) {
  const auto report = testing::on_small_disk(4u << 20, [](const std::string& dir) -> std::string {
    const std::string path = dir + "/tarn.db";
    {
      Database db(path);
      migrate(db);
    }
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t writer = ::fork();
    if (writer == 0) {
      UsageStoreOptions o;
      o.journal_room = 256u << 10;
      UsageStore store(path, o);
      testing::fill_disk(dir);
      int recorded = 0;
      while (recorded < 100'000 && !store.why_rows_cannot_be_kept() && store.record(row(20'000 + recorded, 0.5))) ++recorded;
      const std::string text = std::to_string(recorded) + (store.why_rows_cannot_be_kept() ? " refused" : " not refused");
      (void)!::write(fds[1], text.data(), text.size());
      ::kill(::getpid(), SIGKILL);
    }
    ::close(fds[1]);
    char buf[64] = {};
    (void)!::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(writer, &status, 0);
    std::filesystem::remove(dir + "/filler");
    const int recorded = std::atoi(buf);
    std::string failures;
    if (std::string(buf).find(" refused") == std::string::npos) failures += "the store never said rows could not be kept; ";
    if (recorded < 100) failures += "only " + std::to_string(recorded) + " rows fit; ";
    UsageStore again(path);
    again.stop();
    const auto rows = UsageQueries(path).row_count();
    if (rows != recorded) failures += std::to_string(recorded) + " recorded, " + std::to_string(rows) + " after the restart; ";
    return failures;
  });
  if (!report) GTEST_SKIP() << "no private mount namespace for a small disk here";
  EXPECT_EQ(*report, "");
}

}  // namespace
}  // namespace tarn::backend

namespace tarn::backend {
namespace {

TEST_F(TempDb, SpendHistoryFromRunningTotalsHoldsTheSameSpend) {
  constexpr std::int64_t kNow = 400 * kHourMs + 17 * 60'000;
  std::vector<UsageRow> rows;
  for (int i = 0; i < 600; ++i) {
    UsageRow r = row(kNow - static_cast<std::int64_t>(i) * 7 * 60'000, i % 5 == 0 ? std::nullopt : std::optional<double>(0.01 * (i % 7)));
    r.project = i % 3 == 0 ? std::optional<std::string>("alpha") : std::nullopt;
    rows.push_back(r);
  }
  rows.push_back(row(kNow - 30 * 60'000, 5.0, "openai", true));  // blocked: never spend
  {
    Database db(path_);
    Transaction tx(db);
    insert_usage_rows(db, rows);
    tx.commit();
  }
  UsageQueries q(path_);
  const std::int64_t since = kNow - 60 * kHourMs + 25 * 60'000;  // inside an hour
  const auto raw = q.spend_since(Mode::live, Source::api, since);
  const auto summary = q.spend_summary_since(Mode::live, Source::api, since, hour_floor(kNow) - kHourMs);
  auto sums = [](const std::vector<UsageQueries::SpendRow>& v) {
    double usd = 0;
    std::int64_t known = 0, unknown = 0, tokens = 0;
    for (const auto& r : v) {
      usd += r.cost_usd.value_or(0);
      const bool single = r.known_rows == 0 && r.unknown_rows == 0;
      known += single ? (r.cost_usd ? 1 : 0) : r.known_rows;
      unknown += single ? (r.cost_usd ? 0 : 1) : r.unknown_rows;
      tokens += r.tokens;
    }
    return std::make_tuple(usd, known, unknown, tokens);
  };
  const auto [ru, rk, rn, rt] = sums(raw);
  const auto [su, sk, sn, st] = sums(summary);
  EXPECT_NEAR(su, ru, 1e-9);
  EXPECT_EQ(sk, rk);
  EXPECT_EQ(sn, rn);
  EXPECT_EQ(st, rt);
  EXPECT_LT(summary.size(), raw.size() / 2);
  for (const auto& r : summary) {
    EXPECT_GE(r.time_ms, since);
    EXPECT_LE(r.time_ms, kNow);
  }
}

}  // namespace
}  // namespace tarn::backend

namespace tarn::backend {
namespace {

TEST_F(TempDb, KeptStatementsNeverHoldAnOldSnapshot) {
  UsageQueries q(path_);
  EXPECT_EQ(q.row_count(), 0);  // a single step of a kept statement
  {
    Database db(path_);
    Transaction tx(db);
    insert_usage_rows(db, {row(1, 1.0), row(2, 2.0)});
    tx.commit();
  }
  EXPECT_EQ(q.row_count(), 2);
  EXPECT_EQ(q.total(Mode::live, Source::api, 0, 10).requests, 2);
  EXPECT_EQ(q.row_count(), 2);
}

}  // namespace
}  // namespace tarn::backend
