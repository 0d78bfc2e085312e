#pragma once
// The Ghost page's source evidence: its stored document, and reading one JSON file the user
// points at.
#include <cstdint>
#include <filesystem>
#include <vector>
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

// Where the Ghost page may read evidence from. A page (or anything injected into one) must not
// be able to read any JSON file on the disk — a credentials file, say — so only these folders
// are open: the app's own "source-evidence" folder, the user's Downloads folder (where chat
// exports land) and the temporary folder the page suggests. Links are resolved first, so a
// link inside an allowed folder that points elsewhere is refused; the file must belong to the
// user (the temporary folder is shared).
std::vector<std::filesystem::path> ghost_source_evidence_folders(const DataDirResolver& data_dir);
inline constexpr const char* kEvidenceOutsideFolders =
    "source evidence file must be in the Downloads folder, the temporary folder or the app's source-evidence folder";
inline constexpr const char* kEvidenceFolderName = "source-evidence";

// The JSON document in a regular file of at most 2 MiB inside one of `folders`; nothing is stored.
Result<json::Value> read_ghost_source_evidence_file(std::string_view path, const std::vector<std::filesystem::path>& folders);

}  // namespace tarn::prefs
