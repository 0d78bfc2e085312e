#include "storage/schema.hpp"

#include <algorithm>
#include <string>

namespace tarn::backend {
namespace {

// Each entry moves the schema from version i to i + 1. Never edit a shipped entry; append.
constexpr const char* kMigrations[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE usage_rows(
  id INTEGER PRIMARY KEY,
  time_ms INTEGER NOT NULL,
  mode TEXT NOT NULL,
  source TEXT NOT NULL,
  capture TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  project TEXT,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cached_input_tokens INTEGER NOT NULL,
  cache_creation_tokens INTEGER NOT NULL,
  cost_usd REAL,
  cost_partial INTEGER NOT NULL,
  cost_estimated INTEGER NOT NULL,
  latency_ms INTEGER NOT NULL,
  status INTEGER NOT NULL,
  blocked INTEGER NOT NULL,
  observed INTEGER NOT NULL,
  block_reason TEXT NOT NULL,
  endpoint TEXT NOT NULL
);
CREATE INDEX usage_rows_by_time ON usage_rows(mode, source, time_ms);
-- Running aggregates per hour, written in the same transaction as the rows, so that figures
-- over long windows read a few thousand buckets instead of every row.
CREATE TABLE usage_hourly(
  mode TEXT NOT NULL,
  source TEXT NOT NULL,
  hour_ms INTEGER NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  project TEXT NOT NULL,
  requests INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cached_input_tokens INTEGER NOT NULL,
  cache_creation_tokens INTEGER NOT NULL,
  cost_known REAL NOT NULL,
  known_rows INTEGER NOT NULL,
  unknown_rows INTEGER NOT NULL,
  partial_rows INTEGER NOT NULL,
  blocked_rows INTEGER NOT NULL,
  latency_sum INTEGER NOT NULL,
  PRIMARY KEY(mode, source, hour_ms, provider, model, project)
) WITHOUT ROWID;
CREATE TABLE documents(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_ms INTEGER NOT NULL
);
CREATE TABLE credit_grants(
  id INTEGER PRIMARY KEY,
  mode TEXT NOT NULL,
  provider TEXT NOT NULL,
  kind TEXT NOT NULL,
  amount_usd REAL NOT NULL,
  label TEXT NOT NULL,
  applies_to TEXT NOT NULL,
  granted_on TEXT NOT NULL,
  expires_on TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
)sql",
    // 1 -> 2: newest rows of a mode across every source (replay), and daily aggregates (UTC
    // days) so that month and all-time figures read a few hundred buckets.
    R"sql(
CREATE INDEX usage_rows_by_mode_time ON usage_rows(mode, time_ms);
CREATE TABLE usage_daily(
  mode TEXT NOT NULL,
  source TEXT NOT NULL,
  day_ms INTEGER NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  project TEXT NOT NULL,
  requests INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cached_input_tokens INTEGER NOT NULL,
  cache_creation_tokens INTEGER NOT NULL,
  cost_known REAL NOT NULL,
  known_rows INTEGER NOT NULL,
  unknown_rows INTEGER NOT NULL,
  partial_rows INTEGER NOT NULL,
  blocked_rows INTEGER NOT NULL,
  latency_sum INTEGER NOT NULL,
  PRIMARY KEY(mode, source, day_ms, provider, model, project)
) WITHOUT ROWID;
INSERT INTO usage_daily SELECT mode, source, (hour_ms / 86400000) * 86400000, provider, model, project,
  SUM(requests), SUM(input_tokens), SUM(output_tokens), SUM(cached_input_tokens), SUM(cache_creation_tokens),
  SUM(cost_known), SUM(known_rows), SUM(unknown_rows), SUM(partial_rows), SUM(blocked_rows), SUM(latency_sum)
  FROM usage_hourly WHERE hour_ms >= 0 GROUP BY 1, 2, 3, 4, 5, 6;
)sql",
};

constexpr int kMigrationCount = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
static_assert(kMigrationCount == kSchemaVersion);

}  // namespace

int schema_version(Database& db) {
  auto st = db.prepare("PRAGMA user_version");
  return st.step() ? static_cast<int>(st.int64(0)) : 0;
}

void migrate(Database& db, int target_version) {
  int version = schema_version(db);
  if (version > kSchemaVersion) {
    throw DbError("database schema version " + std::to_string(version) +
                  " is newer than this tarn-backend understands (" + std::to_string(kSchemaVersion) + ")");
  }
  for (; version < std::min(target_version, kSchemaVersion); ++version) {
    Transaction tx(db);
    db.exec(kMigrations[version]);
    db.exec("PRAGMA user_version=" + std::to_string(version + 1));
    tx.commit();
  }
}

}  // namespace tarn::backend
