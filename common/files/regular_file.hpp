#pragma once
// Reading files that someone else may have named or placed: only regular files are read, a
// symbolic link at the last name is never followed, and a FIFO or a device never makes the
// reader wait (it is opened without blocking, seen for what it is and refused).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "files/unique_fd.hpp"

namespace tarn::files {

struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// `name` relative to the folder `dirfd` (AT_FDCWD: the working folder, or an absolute path).
// The error text is "missing" when nothing is there and "a symbolic link" for a link.
Result<OpenedFile> open_regular(int dirfd, const char* name);

// The whole content of an opened regular file of at most `max_bytes`.
Result<std::string> read_all(const OpenedFile& file, std::size_t max_bytes);

// open_regular and read_all together.
Result<std::string> read_regular(int dirfd, const char* name, std::size_t max_bytes);

// Up to `max_bytes` from the end of an opened regular file.
Result<std::string> read_tail(const OpenedFile& file, std::size_t max_bytes);

}  // namespace tarn::files
