// Prints what the shared ledger adds to an admission on loopback (p50, p99) and how many
// admissions per second four ledger clients (one per backend, each with its own connections)
// reach together, against a PostgreSQL server started for the run with 30 days of history.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pg_server.hpp"
#include "shared_ledger/shared_ledger.hpp"

using namespace tarn;
using namespace tarn::shared_ledger;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

proxy::SharedVerdict ask(SharedLedger& l, const proxy::SharedRequest& r) {
  std::promise<proxy::SharedVerdict> p;
  auto f = p.get_future();
  l.admit(r, [&p](proxy::SharedVerdict v) { p.set_value(std::move(v)); });
  return f.get();
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  std::string why;
  auto pg = testing::PgServer::start(why);
  if (!pg) {
    std::fprintf(stderr, "bench-shared-ledger: %s\n", why.c_str());
    return 1;
  }
  const int seconds = std::getenv("DURATION") ? std::atoi(std::getenv("DURATION")) : 5;
  const auto dir = std::filesystem::temp_directory_path() / ("tarn-sl-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  proxy::Policy policy;
  proxy::LimitEntry global;
  global.label = "Global";
  global.window = proxy::Window::cycle;
  global.limit = 1e9;
  proxy::LimitEntry daily = global;
  daily.window = proxy::Window::daily;
  daily.provider = "openai";
  daily.label = "Provider openai";
  policy.entries = {global, daily};

  std::vector<std::unique_ptr<SharedLedger>> ledgers;
  for (int i = 0; i < 4; ++i) {
    SharedLedger::Options o;
    o.outbox_path = (dir / ("m" + std::to_string(i) + ".db")).string();
    ledgers.push_back(std::make_unique<SharedLedger>(o));
    LedgerConfig c;
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = pg->port();
    c.dbname = "tarn";
    c.user = "tarn";
    c.sslmode = "disable";
    c.machine = "m" + std::to_string(i);
    for (const auto& e : policy.entries) c.shared_limits.insert(limit_key(e));
    ledgers.back()->configure(c);
  }
  const std::int64_t now = wall_ms();
  proxy::SharedRequest req;
  req.scope = proxy::RequestScope{"openai", "gpt-test", "gpt-test", std::nullopt};
  req.entries = {&policy.entries[0], &policy.entries[1]};
  req.own.usd = 0.01;
  req.now_ms = now;
  req.cycle_start_ms = now - 29LL * 86'400'000;
  if (ask(*ledgers[0], req).outcome != proxy::SharedVerdict::Outcome::admitted) {
    std::fprintf(stderr, "bench-shared-ledger: the first admission failed: %s\n", ledgers[0]->status().detail.c_str());
    return 1;
  }
  // 30 days of history: a call every 5 minutes on four machines, settled through the ledger.
  {
    nlohmann::json batch = nlohmann::json::array();
    int n = 0;
    for (std::int64_t t = now - 30LL * 86'400'000; t < now; t += 300'000)
      for (int m = 0; m < 4; ++m)
        batch.push_back(nlohmann::json{{"row_id", "h" + std::to_string(n++)}, {"machine", "m" + std::to_string(m)},
                                       {"time_ms", t}, {"settled_ms", t}, {"provider", "openai"}, {"model", "gpt-test"},
                                       {"model_key", "gpt-test"}, {"project", ""}, {"cost_nano", 1000000},
                                       {"tokens", 100}, {"status", 200}, {"blocked", false}});
    pg->sql("SELECT tarn_ledger_settle($1::jsonb)", {batch.dump()});
    pg->sql("ANALYZE");
    std::printf("history: %d rows over 30 days, 2 shared limits checked per admission\n", n);
  }

  // The floor: one round trip to the server on the same connection kind.
  {
    auto c = PgSession::connect(pg->params(), std::chrono::seconds(5));
    std::vector<double> rt;
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = Clock::now();
      (*c.value)->exec("SELECT 1", {}, std::chrono::seconds(5));
      rt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("plain round trip (SELECT 1): p50 %.3f ms, p99 %.3f ms\n", percentile(rt, 0.5), percentile(rt, 0.99));
  }

  // What one admission waits for: queue hop, the server's check and reservation, the answer.
  std::vector<double> ms;
  for (int i = 0; i < 2000; ++i) {
    req.now_ms = wall_ms();
    const auto t0 = Clock::now();
    auto v = ask(*ledgers[static_cast<std::size_t>(i % 4)], req);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ledgers[static_cast<std::size_t>(i % 4)]->release(v.reservation);
  }
  std::printf("admission added (one caller, loopback): p50 %.3f ms, p99 %.3f ms (2000 admissions)\n",
              percentile(ms, 0.5), percentile(ms, 0.99));

  // Many callers on four clients: every admission locks the same two limits.
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < 32; ++c)
    callers.emplace_back([&, c] {
      SharedLedger& l = *ledgers[static_cast<std::size_t>(c % 4)];
      proxy::SharedRequest r = req;
      while (!stop) {
        r.now_ms = wall_ms();
        auto v = ask(l, r);
        l.release(v.reservation);
        ++done;
      }
    });
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : callers) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("admissions per second, four clients x 4 connections, 32 callers, one shared limit pair: %.0f\n",
              static_cast<double>(done.load()) / secs);
  for (auto& l : ledgers) l->flush(std::chrono::seconds(30));
  ledgers.clear();
  std::filesystem::remove_all(dir);
  return 0;
}
