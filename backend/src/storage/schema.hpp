#pragma once
// The database layout and its forward-only migrations, tracked in PRAGMA user_version.
#include "storage/database.hpp"

namespace tarn::backend {

inline constexpr int kSchemaVersion = 1;

// Brings the database up to kSchemaVersion in one transaction per step. A database written
// by a newer build (higher version) is refused rather than guessed at.
void migrate(Database& db);
int schema_version(Database& db);

// Hour bucket of a time: the running aggregates are kept per hour.
inline constexpr std::int64_t kHourMs = 3'600'000;
inline std::int64_t hour_floor(std::int64_t ms) {
  const std::int64_t q = ms / kHourMs;
  return (ms % kHourMs < 0 ? q - 1 : q) * kHourMs;
}

}  // namespace tarn::backend
