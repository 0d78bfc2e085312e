#pragma once
// The text of schema.sql, compiled in so the backend applies exactly what an owner would run.
namespace tarn::shared_ledger {
extern const char* const kSchemaSql;
}
