#include "storage/usage_store.hpp"

#include <algorithm>
#include <cstdlib>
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
  auto up = db.cached(sql);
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
  auto ins = db.cached(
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

namespace {

constexpr const char* kJournalMark = "usage/journal_committed_seq";
constexpr std::uint64_t kJournalClearBytes = 64 * 1024;
// Room kept for the rows of calls already admitted when the reserve runs out: a 32nd of it
// (with the usual 8 MiB, about 500 rows).
std::uint64_t journal_margin(const UsageStoreOptions& o) { return o.journal_room / 32; }

std::uint64_t committed_mark(Database& db) {
  auto st = db.cached("SELECT value FROM documents WHERE key = ?");
  st.bind(1, kJournalMark);
  return st.step() ? std::strtoull(st.text(0).c_str(), nullptr, 10) : 0;
}

void set_committed_mark(Database& db, std::uint64_t seq) {
  auto st = db.cached(
      "INSERT INTO documents(key, value, updated_ms) VALUES(?, ?, ?)"
      " ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_ms = excluded.updated_ms");
  st.bind(1, kJournalMark).bind(2, std::to_string(seq)).bind(3, static_cast<std::int64_t>(0));
  st.run();
}

}  // namespace

UsageStore::UsageStore(const std::string& db_path, UsageStoreOptions options) : db_(db_path), options_(std::move(options)) {
  journal_ = std::make_unique<SpendJournal>(
      options_.journal_path.empty() ? db_path + ".spend-journal" : options_.journal_path, options_.journal_room);
  replay_journal();
  thread_ = std::thread([this] { run(); });
}

void UsageStore::replay_journal() {
  const std::uint64_t mark = committed_mark(db_);
  seq_ = mark;
  std::vector<UsageRow> missing;
  std::uint64_t last = mark;
  for (auto& [seq, row] : journal_->read_all()) {
    seq_ = std::max(seq_, seq);
    if (seq <= mark) continue;
    missing.push_back(std::move(row));
    last = std::max(last, seq);
  }
  if (!missing.empty()) {
    Transaction tx(db_);
    insert_usage_rows(db_, missing);
    set_committed_mark(db_, last);
    tx.commit();
    replayed_ = missing.size();
    std::cerr << "tarn-backend: " << missing.size() << " answered calls recovered from the spend journal\n";
  }
  // Everything in the journal is in the database now.
  journal_->clear();
}

UsageStore::~UsageStore() { stop(); }

std::optional<std::string> UsageStore::trouble() {
  std::lock_guard lock(mu_);
  if (trouble_.empty()) return std::nullopt;
  return trouble_;
}

std::optional<std::string> UsageStore::why_rows_cannot_be_kept() {
  std::lock_guard lock(mu_);
  if (!journal_failing_ && !journal_short_) return std::nullopt;
  return std::string(
      "The disk is full and the room kept for the spend journal is used up, so the spend of further calls "
      "could be lost; Tarn refuses proxied calls until the disk has space again.");
}

void UsageStore::set_trouble(std::unique_lock<std::mutex>& lock, std::string detail) {
  if (detail == trouble_) return;
  trouble_ = detail;
  if (!options_.on_trouble) return;
  lock.unlock();
  options_.on_trouble(detail);
  lock.lock();
}

bool UsageStore::record(UsageRow row) {
  const std::string entry = journal_entry(row);  // the costly part, outside the lock
  std::unique_lock lock(mu_);
  if (stopping_ || queue_.size() >= options_.max_queue) {
    dropped_.fetch_add(1);
    if (!stopping_)
      set_trouble(lock, "The disk refuses the spend rows and " + std::to_string(options_.max_queue) +
                            " are waiting in memory; further rows are not recorded.");
    return false;
  }
  const std::uint64_t seq = ++seq_;
  const bool journaled = journal_->append(seq, entry);
  if (journaled != !journal_failing_) {
    journal_failing_ = !journaled;
    if (!journaled) std::cerr << "tarn-backend: the spend journal " << journal_->path() << " cannot be written\n";
  }
  journal_short_ = !journal_->keep_ahead(journal_margin(options_));
  queue_.emplace_back(seq, std::move(row));
  ++queued_seq_;
  // The writer waits for the first row of a batch and for a full batch; waking it for every
  // row in between would only cost the request thread a context switch.
  const bool wake = queue_.size() == 1 || queue_.size() == options_.max_batch;
  lock.unlock();
  if (wake) wake_.notify_one();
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
  wake_.notify_all();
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
    std::uint64_t last_seq = 0;
    for (std::size_t i = 0; i < n; ++i) {
      last_seq = queue_.front().first;
      batch.push_back(std::move(queue_.front().second));
      queue_.pop_front();
    }
    lock.unlock();
    // The batch is kept until it is committed: a refusing disk pauses the writer, never
    // drops rows. At a stop a few more attempts are made; what still fails stays in the
    // journal for the next start.
    bool ok = false;
    auto pause = std::chrono::milliseconds(100);
    int attempts_while_stopping = 0;
    for (;;) {
      std::string error;
      try {
        Transaction tx(db_);
        insert_usage_rows(db_, batch);
        set_committed_mark(db_, last_seq);
        tx.commit();
        ok = true;
      } catch (const DbError& e) {
        error = e.what();
      }
      lock.lock();
      if (ok) break;
      std::cerr << "tarn-backend: usage batch of " << batch.size() << " rows not stored yet: " << error << "\n";
      set_trouble(lock, "The disk refuses the spend rows (" + error + "); " + std::to_string(batch.size() + queue_.size()) +
                            " answered calls wait in memory and in the journal and are retried.");
      if (stopping_ && ++attempts_while_stopping >= 3) break;
      wake_.wait_for(lock, pause, [&] { return stopping_ && attempts_while_stopping == 0; });
      lock.unlock();
      pause = std::min(pause * 2, options_.max_retry_delay);
    }
    if (ok) {
      committed_.fetch_add(batch.size());
      set_trouble(lock, "");
      if (queue_.empty() && journal_->size() > kJournalClearBytes) {
        journal_->clear();
        journal_failing_ = false;
        journal_short_ = !journal_->keep_ahead(journal_margin(options_));
      }
      finished_seq_ += batch.size();
      done_.notify_all();
      continue;
    }
    const std::size_t left = batch.size() + queue_.size();
    dropped_.fetch_add(left);
    finished_seq_ += left;
    queue_.clear();
    done_.notify_all();
    return;
  }
}

}  // namespace tarn::backend
