#pragma once
// Read side of the recorded rows: aggregates over time windows (from the hourly buckets plus
// the raw rows at the window's ragged edges) and the most recent rows.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "storage/database.hpp"
#include "storage/usage_row.hpp"

namespace tarn::backend {

struct Agg {
  std::int64_t requests = 0;
  std::int64_t input_tokens = 0, output_tokens = 0, cached_input_tokens = 0, cache_creation_tokens = 0;
  double cost_known = 0;        // sum of the known costs (a floor when unknown_rows or partial_rows)
  std::int64_t known_rows = 0;  // spend rows with a cost
  std::int64_t unknown_rows = 0;  // spend rows without a cost
  std::int64_t partial_rows = 0;  // known rows whose cost is itself a floor
  std::int64_t blocked_rows = 0;  // refused requests: no spend
  std::int64_t latency_sum = 0;

  std::int64_t tokens() const { return input_tokens + output_tokens + cached_input_tokens + cache_creation_tokens; }
  bool cost_partial() const { return unknown_rows > 0 || partial_rows > 0; }
  void add(const Agg& o);
};

// provider, model, project ("" when none)
using GroupKey = std::tuple<std::string, std::string, std::string>;

class UsageQueries {
 public:
  explicit UsageQueries(const std::string& db_path);

  // Aggregates of rows with start <= time < end, per provider, model and project.
  std::map<GroupKey, Agg> groups(Mode mode, Source source, std::int64_t start_ms, std::int64_t end_ms);
  Agg total(Mode mode, Source source, std::int64_t start_ms, std::int64_t end_ms);
  // Per hour bucket (start of hour -> aggregate), optionally for one provider.
  std::map<std::int64_t, Agg> hourly(Mode mode, Source source, std::int64_t start_ms, std::int64_t end_ms,
                                     const std::string& provider);
  // Newest first; every source when `any_source`.
  std::vector<UsageRow> recent(Mode mode, bool any_source, Source source, int count);
  // The spend-relevant columns of not-blocked rows since a time, oldest first (the proxy seeds
  // its ledger from these; reading only these columns keeps a large history quick).
  struct SpendRow {
    std::int64_t time_ms = 0;
    std::string provider, model;
    std::optional<std::string> project;
    std::optional<double> cost_usd;
    std::int64_t tokens = 0;
    std::int64_t known_rows = 0, unknown_rows = 0;  // an hour's totals; both 0 for a single row
  };
  std::vector<SpendRow> spend_since(Mode mode, Source source, std::int64_t since_ms);
  // The same history with every hour that ended before `raw_from_ms` read as its running
  // totals (one entry per hour and scope, placed at the hour's last minute, so a rolling
  // window lets it go no earlier than its last row), and single rows from there on. A start
  // on a large database reads thousands of entries instead of a million rows.
  std::vector<SpendRow> spend_summary_since(Mode mode, Source source, std::int64_t since_ms, std::int64_t raw_from_ms);
  std::int64_t row_count();

 private:
  void raw_spend(std::vector<SpendRow>& out, Mode mode, Source source, std::int64_t from_ms, std::int64_t to_ms);
  void raw_groups(std::map<GroupKey, Agg>& out, Mode mode, Source source, std::int64_t start, std::int64_t end);
  void bucket_groups(std::map<GroupKey, Agg>& out, bool daily, Mode mode, Source source, std::int64_t start,
                     std::int64_t end);
  void hour_level(std::map<GroupKey, Agg>& out, Mode mode, Source source, std::int64_t start, std::int64_t end);

  std::mutex mu_;
  Database db_;
};

}  // namespace tarn::backend
