#include "files/regular_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/errno_text.hpp"

namespace tarn::files {

Result<OpenedFile> open_regular(int dirfd, const char* name) {
  OpenedFile f;
  f.fd = UniqueFd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return fail("missing");
    return fail(e == ELOOP ? std::string("a symbolic link") : errno_text(e));
  }
  if (::fstat(f.fd.get(), &f.st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(f.st.st_mode)) return fail("not a regular file");
  return f;
}

Result<std::string> read_regular(int dirfd, const char* name, std::size_t max_bytes) {
  auto f = open_regular(dirfd, name);
  if (!f) return fail(f.error());
  return read_all(*f, max_bytes);
}

Result<std::string> read_all(const OpenedFile& f, std::size_t max_bytes) {
  if (static_cast<std::size_t>(f.st.st_size) > max_bytes) return fail("larger than " + std::to_string(max_bytes) + " bytes");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (out.size() > max_bytes) return fail("larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

Result<std::string> read_tail(const OpenedFile& file, std::size_t max_bytes) {
  const off_t size = file.st.st_size;
  const off_t want = std::min<off_t>(size, static_cast<off_t>(max_bytes));
  std::string out(static_cast<std::size_t>(want), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(file.fd.get(), out.data() + got, out.size() - got, size - want + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;  // shrunk meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace tarn::files
