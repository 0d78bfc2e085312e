#pragma once
// Replaces a provider state document in one step: the indented text goes to a temporary file
// beside it (same name, extension "limits-pending"), which is flushed to disk and renamed over
// the document; the directory is flushed after the rename so that the rename itself survives
// a power cut. A crash at any moment leaves the old or the new document, never a mix.
#include <filesystem>

#include "base/result.hpp"
#include "json/json.hpp"

namespace tarn::provider_limits {

std::filesystem::path pending_path_for(const std::filesystem::path& document);

Result<void> write_atomic(const std::filesystem::path& document, const json::Value& value);

}  // namespace tarn::provider_limits
