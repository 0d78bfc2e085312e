#pragma once
// Folders another user of the same computer cannot reach into. A folder is trusted only when
// this user owns it and nobody else can write to it, and when every folder above it belongs to
// this user or to root and cannot be renamed away by anyone else (writable by others only with
// the sticky bit, as /tmp is). Otherwise a different user could have prepared it, or could swap
// it later, with files of their choosing inside.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tarn::files {

// "" when a folder with this status can be trusted by the user `uid`; otherwise why not.
std::string folder_problem(const struct stat& st, uid_t uid);

// Creates `dir` (mode 0700; missing parents 0700 as well) for this program's own use, or takes
// the one that is there when the user owns it, making its mode 0700 again. Refused with a
// clear text: a symbolic link, not a folder, a folder of another user, or a parent someone
// else could swap.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// A folder the user named for the program's data (the database's folder): it must exist, be
// owned by the user and be writable by nobody else, with parents no other user can swap. It is
// never changed; a refusal says what to do instead.
Result<void> check_own_dir(const std::filesystem::path& dir);

}  // namespace tarn::files
