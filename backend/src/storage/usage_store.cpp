#include "storage/usage_store.hpp"

#include <iostream>
#include <map>
#include <tuple>

#include "storage/schema.hpp"

namespace tarn::backend {
namespace {

using HourKey = std::tuple<std::string, std::string, std::int64_t, std::string, std::string, std::string>;

struct HourAdd {
  std::int64_t requests = 0, input = 0, output = 0, cached = 0, creation = 0;
  double cost = 0;
  std::int64_t known = 0, unknown = 0, partial = 0, blocked = 0, latency = 0;
};

#define TARN_BUCKET_UPSERT(table, key)                                                                        \
  "INSERT INTO " table "(mode, source, " key ", provider, model, project, requests, input_tokens,"              \
  " output_tokens, cached_input_tokens, cache_creation_tokens, cost_known, known_rows, unknown_rows,"           \
  " partial_rows, blocked_rows, latency_sum) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"                         \
  " ON CONFLICT(mode, source, " key ", provider, model, project) DO UPDATE SET"                                 \
  " requests = requests + excluded.requests, input_tokens = input_tokens + excluded.input_tokens,"              \
  " output_tokens = output_tokens + excluded.output_tokens,"                                                    \
  " cached_input_tokens = cached_input_tokens + excluded.cached_input_tokens,"                                  \
  " cache_creation_tokens = cache_creation_tokens + excluded.cache_creation_tokens,"                            \
  " cost_known = cost_known + excluded.cost_known, known_rows = known_rows + excluded.known_rows,"               \
  " unknown_rows = unknown_rows + excluded.unknown_rows, partial_rows = partial_rows + excluded.partial_rows,"   \
  " blocked_rows = blocked_rows + excluded.blocked_rows, latency_sum = latency_sum + excluded.latency_sum"

constexpr const char* kHourlyUpsert = TARN_BUCKET_UPSERT("usage_hourly", "hour_ms");
constexpr const char* kDailyUpsert = TARN_BUCKET_UPSERT("usage_daily", "day_ms");
#undef TARN_BUCKET_UPSERT

void upsert_buckets(Database& db, const char* sql, const std::map<HourKey, HourAdd>& buckets) {
  auto up = db.prepare(sql);
  for (const auto& [k, h] : buckets) {
    up.bind(1, std::get<0>(k)).bind(2, std::get<1>(k)).bind(3, std::get<2>(k)).bind(4, std::get<3>(k));
    up.bind(5, std::get<4>(k)).bind(6, std::get<5>(k)).bind(7, h.requests).bind(8, h.input).bind(9, h.output);
    up.bind(10, h.cached).bind(11, h.creation).bind(12, h.cost).bind(13, h.known).bind(14, h.unknown);
    up.bind(15, h.partial).bind(16, h.blocked).bind(17, h.latency);
    up.run();
  }
}

}  // namespace

void insert_usage_rows(Database& db, const std::vector<UsageRow>& rows) {
  auto ins = db.prepare(
      "INSERT INTO usage_rows(time_ms, mode, source, capture, provider, model, project, input_tokens,"
      " output_tokens, cached_input_tokens, cache_creation_tokens, cost_usd, cost_partial, cost_estimated,"
      " latency_ms, status, blocked, observed, block_reason, endpoint)"
      " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  std::map<HourKey, HourAdd> hours;
  for (const auto& r : rows) {
    ins.bind(1, r.time_ms).bind(2, to_string(r.mode)).bind(3, to_string(r.source)).bind(4, to_string(r.capture));
    ins.bind(5, r.provider).bind(6, r.model).bind(7, r.project);
    ins.bind(8, r.input_tokens).bind(9, r.output_tokens).bind(10, r.cached_input_tokens).bind(11, r.cache_creation_tokens);
    ins.bind(12, r.cost_usd).bind(13, r.cost_partial).bind(14, r.cost_estimated);
    ins.bind(15, r.latency_ms).bind(16, r.status).bind(17, r.blocked).bind(18, r.observed);
    ins.bind(19, r.block_reason).bind(20, r.endpoint);
    ins.run();
    auto& h = hours[HourKey{std::string(to_string(r.mode)), std::string(to_string(r.source)), hour_floor(r.time_ms),
                            r.provider, r.model, r.project.value_or("")}];
    h.requests += 1;
    h.input += r.input_tokens;
    h.output += r.output_tokens;
    h.cached += r.cached_input_tokens;
    h.creation += r.cache_creation_tokens;
    h.latency += r.latency_ms;
    // A blocked request never reached the provider: it costs nothing and is not spend.
    if (r.blocked) {
      h.blocked += 1;
    } else if (r.cost_usd) {
      h.cost += *r.cost_usd;
      h.known += 1;
      if (r.cost_partial) h.partial += 1;
    } else {
      h.unknown += 1;
    }
  }
  upsert_buckets(db, kHourlyUpsert, hours);
  std::map<HourKey, HourAdd> days;
  for (const auto& [k, h] : hours) {
    auto& d = days[HourKey{std::get<0>(k), std::get<1>(k), day_floor(std::get<2>(k)), std::get<3>(k), std::get<4>(k),
                           std::get<5>(k)}];
    d.requests += h.requests;
    d.input += h.input;
    d.output += h.output;
    d.cached += h.cached;
    d.creation += h.creation;
    d.cost += h.cost;
    d.known += h.known;
    d.unknown += h.unknown;
    d.partial += h.partial;
    d.blocked += h.blocked;
    d.latency += h.latency;
  }
  upsert_buckets(db, kDailyUpsert, days);
}

UsageStore::UsageStore(const std::string& db_path, UsageStoreOptions options)
    : db_(db_path), options_(options), thread_([this] { run(); }) {}

UsageStore::~UsageStore() { stop(); }

bool UsageStore::record(UsageRow row) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.max_queue) {
      dropped_.fetch_add(1);
      return false;
    }
    queue_.push_back(std::move(row));
    ++queued_seq_;
  }
  wake_.notify_one();
  return true;
}

void UsageStore::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_seq_;
  wake_.notify_one();
  done_.wait(lock, [&] { return finished_seq_ >= target || !thread_.joinable(); });
}

void UsageStore::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  done_.notify_all();
}

void UsageStore::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) return;
    // Gather for up to max_delay so a burst shares one commit.
    const auto deadline = std::chrono::steady_clock::now() + options_.max_delay;
    wake_.wait_until(lock, deadline, [&] { return stopping_ || queue_.size() >= options_.max_batch; });
    std::vector<UsageRow> batch;
    const std::size_t n = std::min(queue_.size(), options_.max_batch);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      try {
        Transaction tx(db_);
        insert_usage_rows(db_, batch);
        tx.commit();
        ok = true;
      } catch (const DbError& e) {
        std::cerr << "tarn-backend: usage batch of " << batch.size() << " rows not stored: " << e.what() << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    lock.lock();
    if (ok) {
      committed_.fetch_add(batch.size());
    } else {
      dropped_.fetch_add(batch.size());
    }
    finished_seq_ += batch.size();
    done_.notify_all();
  }
}

}  // namespace tarn::backend
