#pragma once
// The batched writer behind UsageSink: rows are queued by the request threads and committed
// by one writer thread, many rows per transaction, together with the hourly aggregates. Each
// row is also appended to a journal before record() returns, and a start replays the rows the
// database lacks, so no answered call is lost to a crash. A batch the disk refuses is kept and
// retried (with growing pauses) until it is committed; while it is refused the store reports
// the trouble.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.hpp"
#include "storage/spend_journal.hpp"
#include "storage/usage_row.hpp"

namespace tarn::backend {

// Inserts rows and updates their hourly aggregates inside the caller's transaction.
void insert_usage_rows(Database& db, const std::vector<UsageRow>& rows);

struct UsageStoreOptions {
  UsageStoreOptions(std::size_t batch = 500, std::chrono::milliseconds delay = std::chrono::milliseconds(50),
                    std::size_t queue = 200'000)
      : max_batch(batch), max_delay(delay), max_queue(queue) {}
  std::size_t max_batch = 500;
  std::chrono::milliseconds max_delay{50};  // a queued row is committed within about this long
  std::size_t max_queue = 200'000;          // beyond this, rows are refused and counted
  std::string journal_path;                 // empty: the database path + ".spend-journal"
  // Room the journal allocates ahead of need, and adds in steps while the disk grants it.
  std::uint64_t journal_room = SpendJournal::kRoomStep;
  std::chrono::milliseconds max_retry_delay{2000};
  // Called (from the thread that noticed) when rows start or stop being refused by the disk;
  // `detail` is empty when the trouble is over.
  std::function<void(const std::string& detail)> on_trouble;
};

class UsageStore final : public UsageSink {
 public:
  // Opens its own connection to an already migrated database and starts the writer thread.
  explicit UsageStore(const std::string& db_path, UsageStoreOptions options = {});
  ~UsageStore() override;
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  bool record(UsageRow row) override;
  std::optional<std::string> why_rows_cannot_be_kept() override;
  // Returns once every row queued before the call is committed (or has failed for good).
  void flush();
  // Commits what is queued, then ends the writer thread. Idempotent.
  void stop();

  std::uint64_t committed() const { return committed_.load(); }
  // Rows not in the database when the store stopped (kept in the journal when it could be
  // written) or refused because the queue was full.
  std::uint64_t dropped() const { return dropped_.load(); }
  // Rows the start took from the journal into the database.
  std::uint64_t replayed() const { return replayed_; }
  // Why rows are not being stored right now; nullopt while all is well.
  std::optional<std::string> trouble();

 private:
  void run();
  void replay_journal();
  void set_trouble(std::unique_lock<std::mutex>& lock, std::string detail);

  Database db_;
  UsageStoreOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::pair<std::uint64_t, UsageRow>> queue_;  // with journal sequence numbers
  std::unique_ptr<SpendJournal> journal_;
  std::uint64_t seq_ = 0;           // last journal sequence number handed out
  std::uint64_t replayed_ = 0;
  std::string trouble_;             // empty while rows are stored
  bool journal_failing_ = false;
  bool journal_short_ = false;      // the journal's margin is used up, and the disk grants no more
  std::uint64_t queued_seq_ = 0;    // rows accepted so far
  std::uint64_t finished_seq_ = 0;  // rows committed or given up so far
  bool stopping_ = false;
  std::atomic<std::uint64_t> committed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace tarn::backend
