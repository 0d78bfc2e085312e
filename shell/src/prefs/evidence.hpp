#pragma once
// The Ghost page's source evidence: its stored document, and reading one JSON file the user
// points at.
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "json/json.hpp"
#include "prefs/context.hpp"

namespace tarn::prefs {

inline constexpr std::uintmax_t kSourceEvidenceMaxBytes = 2097152;
inline constexpr const char* kEvidencePathRequired = "source evidence path is required";
inline constexpr const char* kEvidencePathNotFile = "source evidence path must be a file";
inline constexpr const char* kEvidenceTooLarge = "source evidence file is too large";

// {"records": {}, "version": 1}: the answer when nothing is stored (never written by a load).
json::Value ghost_source_evidence_seed();

Result<json::Value> load_ghost_source_evidence(const DataDirResolver& data_dir);
Result<void> save_ghost_source_evidence(const DataDirResolver& data_dir, const json::Value& store);

// The JSON document in a regular file of at most 2 MiB; nothing is stored.
Result<json::Value> read_ghost_source_evidence_file(std::string_view path);

}  // namespace tarn::prefs
