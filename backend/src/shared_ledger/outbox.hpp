#pragma once
// What this machine owes the shared ledger: settlements and releases not yet confirmed by
// the server, in a small SQLite file of their own beside tarn.db. Items are written here
// before they are sent and removed only after the server committed them, so a restart, a
// crash or an outage loses none; each carries its idempotent id, so sending one twice
// counts it once.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/database.hpp"

namespace tarn::shared_ledger {

class Outbox {
 public:
  explicit Outbox(const std::string& path);

  struct Item {
    std::int64_t seq = 0;
    std::string json;  // one element of tarn_ledger_settle's input
  };
  // Spend that is counted on this machine but not yet in the shared ledger.
  struct Pending {
    std::int64_t rows = 0;
    std::int64_t known_rows = 0;
    std::int64_t unknown_rows = 0;
    std::int64_t cost_nano = 0;
  };

  void add(const std::vector<nlohmann::json>& items);  // one transaction
  std::vector<Item> oldest(std::size_t max);
  void remove_through(std::int64_t seq);
  Pending pending();
  std::int64_t size();

 private:
  backend::Database db_;
};

}  // namespace tarn::shared_ledger
