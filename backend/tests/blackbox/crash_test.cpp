// SIGKILL at any moment must leave a database that opens and holds every acknowledged write.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_process.hpp"
#include "storage/schema.hpp"
#include "storage/usage_queries.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend::testing {
namespace {

using nlohmann::json;

// SQLite answers with the single row "ok" for a sound file and otherwise with the problems it
// found, of which this returns the first. Call it once the process that wrote the file is dead.
std::string integrity(const std::string& db_path) {
  Database db(db_path);
  auto st = db.prepare("PRAGMA integrity_check");
  return st.step() ? st.text(0) : "no answer";
}

TEST(CrashSafety, KilledDuringABurstKeepsEveryAcknowledgedWrite) {
  TempDir dir;
  auto b = BackendProcess::start(dir.db(), with_token());
  ASSERT_TRUE(b);
  std::mutex mu;
  // An id enters this set only after a 200 answer was read, so it holds what the backend has
  // promised to keep.
  std::set<std::int64_t> acknowledged;
  std::atomic<bool> run{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      auto c = b->client();
      for (int i = 0; run.load(); ++i) {
        auto r = c.Post("/credit-grants",
                        json{{"provider", "openai"}, {"amount_usd", w * 1000 + i}, {"label", "burst"}}.dump(),
                        "application/json");
        // After the kill the request in flight fails and the writer leaves here without recording
        // it.
        if (!r || r->status != 200) break;
        std::lock_guard lock(mu);
        acknowledged.insert(json::parse(r->body)["grant"]["id"].get<std::int64_t>());
      }
    });
  }
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (acknowledged.size() >= 200) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The kill comes before `run` is cleared, so the writers are still posting when it strikes.
  b->signal(SIGKILL);
  run = false;
  for (auto& t : writers) t.join();
  // The -1 confirms death by signal, and waiting for it means the file is opened only after its
  // writer has gone.
  ASSERT_EQ(b->wait_exit(std::chrono::seconds(20)), -1);

  EXPECT_EQ(integrity(dir.db()), "ok");
  auto again = BackendProcess::start(dir.db(), with_token());
  ASSERT_TRUE(again);
  auto c = again->client();
  auto r = c.Get("/credit-grants?provider=openai");
  ASSERT_TRUE(r && r->status == 200);
  std::set<std::int64_t> stored;
  const json listed = json::parse(r->body);
  for (const auto& g : listed["grants"]) stored.insert(g["id"].get<std::int64_t>());
  // This is a one-way check: a grant may have been stored just before the kill without its answer
  // getting out, so more can be stored than acknowledged.
  for (const auto id : acknowledged) EXPECT_TRUE(stored.count(id)) << "acknowledged grant " << id << " was lost";
  std::printf("acknowledged %zu grants before SIGKILL; %zu stored after restart\n", acknowledged.size(), stored.size());
}

TEST(CrashSafety, KilledWriterLosesAtMostTheUncommittedBatch) {
  TempDir dir;
  {
    // The schema is set up in its own scope, so this connection is closed before the fork. SQLite
    // connections must not be carried into a child process.
    Database db(dir.db());
    migrate(db);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    UsageStore store(dir.db(), UsageStoreOptions{100, std::chrono::milliseconds(5), 1'000'000});
    for (std::uint64_t i = 0;; ++i) {
      UsageRow r;
      r.time_ms = 1'000'000 + static_cast<std::int64_t>(i);
      r.provider = "openai";
      r.model = "gpt-4o";
      r.cost_usd = 0.01;
      store.record(r);
      // True at i = 249, 499 and so on, after every 250 records. The count is sent only after the
      // flush, so the parent never hears of rows still waiting.
      if (i % 250 == 249) {
        store.flush();
        const std::uint64_t done = store.committed();
        if (::write(pipe_fds[1], &done, sizeof done) != sizeof done) ::_exit(1);
      }
    }
  }
  ::close(pipe_fds[1]);
  std::uint64_t committed = 0;
  for (int reports = 0; reports < 20; ++reports) {
    // The twentieth report comes after 5000 records. The child keeps writing until it is killed,
    // so the file may hold more than the last count read.
    ASSERT_EQ(::read(pipe_fds[0], &committed, sizeof committed), static_cast<ssize_t>(sizeof committed));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(pipe_fds[0]);
  EXPECT_EQ(integrity(dir.db()), "ok");
  UsageQueries q(dir.db());
  const auto rows = q.row_count();
  EXPECT_GE(rows, static_cast<std::int64_t>(committed));
  // The hourly aggregates are written in the same transactions as the rows.
  EXPECT_EQ(q.total(Mode::live, Source::api, 0, 1'000'000'000'000).requests, rows);
  std::printf("writer killed after %llu confirmed rows; %lld rows on disk\n", static_cast<unsigned long long>(committed),
              static_cast<long long>(rows));
}

}  // namespace
}  // namespace tarn::backend::testing
