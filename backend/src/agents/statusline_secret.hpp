#pragma once
// The per-user secret the status-line script presents. The local token changes at every start,
// so the script cannot use it; this secret lives in the app data directory, readable by the
// user only (0600), and is made once.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tarn::backend::agents {

// Reads <dir>/secret, or creates it with 64 random hex digits. A file readable by others is
// made private again; a file whose content is not 64 hex digits is an error (never replaced:
// installed scripts may rely on it).
Result<std::string> load_or_create_secret(const std::filesystem::path& dir);

// Writes <dir>/endpoint with the push URL of this start (the port changes between starts) and
// <dir>/header, the secret as a request header line for the script.
Result<void> write_endpoint(const std::filesystem::path& dir, const std::string& url, const std::string& secret);

}  // namespace tarn::backend::agents
