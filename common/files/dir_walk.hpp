#pragma once
// Walking folders without following symbolic links, so that a path swapped in by someone else
// between a check and a write can never redirect the write: a folder is opened once, and every
// further step is taken relative to the opened folder, refusing a link at each step.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "files/unique_fd.hpp"

namespace tarn::files {

// The folder at an absolute path, when no step of the path is a link.
Result<UniqueFd> open_dir_no_links(const std::filesystem::path& absolute);

// The folder `name` inside the opened folder `dirfd`; refused when it is a link or not a
// folder. The error text of a missing one is "missing".
Result<UniqueFd> open_subdir(int dirfd, const char* name);

// As open_subdir, creating the folder (with `mode`) when it is missing.
Result<UniqueFd> make_subdir(int dirfd, const char* name, mode_t mode);

// A new file `name` in `dirfd` (O_EXCL: nothing already there, a link included, is written
// through), written whole and synced; removed again when that fails.
Result<void> write_new_file(int dirfd, const char* name, const std::string& text, mode_t mode);

}  // namespace tarn::files
