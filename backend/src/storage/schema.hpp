#pragma once
// The database layout and its forward-only migrations, tracked in PRAGMA user_version.
#include "storage/database.hpp"

namespace tarn::backend {

inline constexpr int kSchemaVersion = 2;

// Brings the database up to kSchemaVersion in one transaction per step. A database written
// by a newer build (higher version) is refused rather than guessed at.
void migrate(Database& db, int target_version = kSchemaVersion);
int schema_version(Database& db);

// Bucket starts: the running aggregates are kept per hour and per UTC day.
inline constexpr std::int64_t kHourMs = 3'600'000;
inline constexpr std::int64_t kDayMs = 86'400'000;
inline std::int64_t bucket_floor(std::int64_t ms, std::int64_t size) {
  const std::int64_t q = ms / size;
  return (ms % size < 0 ? q - 1 : q) * size;
}
inline std::int64_t hour_floor(std::int64_t ms) { return bucket_floor(ms, kHourMs); }
inline std::int64_t day_floor(std::int64_t ms) { return bucket_floor(ms, kDayMs); }

}  // namespace tarn::backend
