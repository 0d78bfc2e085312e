#pragma once
// The batched writer behind UsageSink: rows are queued by the request threads and committed
// by one writer thread, many rows per transaction, together with the hourly aggregates.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.hpp"
#include "storage/usage_row.hpp"

namespace tarn::backend {

// Inserts rows and updates their hourly aggregates inside the caller's transaction.
void insert_usage_rows(Database& db, const std::vector<UsageRow>& rows);

struct UsageStoreOptions {
  std::size_t max_batch = 500;
  std::chrono::milliseconds max_delay{50};  // a queued row is committed within about this long
  std::size_t max_queue = 200'000;          // beyond this, rows are refused and counted
};

class UsageStore final : public UsageSink {
 public:
  // Opens its own connection to an already migrated database and starts the writer thread.
  explicit UsageStore(const std::string& db_path, UsageStoreOptions options = {});
  ~UsageStore() override;
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  bool record(UsageRow row) override;
  // Returns once every row queued before the call is committed (or has failed for good).
  void flush();
  // Commits what is queued, then ends the writer thread. Idempotent.
  void stop();

  std::uint64_t committed() const { return committed_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  void run();

  Database db_;
  UsageStoreOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<UsageRow> queue_;
  std::uint64_t queued_seq_ = 0;    // rows accepted so far
  std::uint64_t finished_seq_ = 0;  // rows committed or given up so far
  bool stopping_ = false;
  std::atomic<std::uint64_t> committed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace tarn::backend
