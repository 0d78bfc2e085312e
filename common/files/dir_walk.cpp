#include "files/dir_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/errno_text.hpp"

namespace tarn::files {

Result<UniqueFd> open_subdir(int dirfd, const char* name) {
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  const int e = errno;
  if (e == ENOENT) return fail("missing");
  struct stat st {};
  // With O_DIRECTORY a link is reported as ENOTDIR, not ELOOP.
  if (e == ELOOP || (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
    return fail("a symbolic link");
  if (e == ENOTDIR) return fail("not a folder");
  return fail(errno_text(e));
}

Result<UniqueFd> make_subdir(int dirfd, const char* name, mode_t mode) {
  if (::mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
  return open_subdir(dirfd, name);
}

Result<UniqueFd> open_dir_no_links(const std::filesystem::path& absolute) {
  if (!absolute.is_absolute()) return fail("not an absolute path");
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errno_text(errno));
  for (const auto& part : absolute.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail("a path with \"..\"");
    auto next = open_subdir(dir.get(), name.c_str());
    if (!next) return fail(name + " is " + next.error());
    dir = std::move(*next);
  }
  return dir;
}

Result<void> write_new_file(int dirfd, const char* name, const std::string& text, mode_t mode) {
  UniqueFd fd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlinkat(dirfd, name, 0);
      return fail("write failed");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    ::unlinkat(dirfd, name, 0);
    return fail("sync failed");
  }
  return {};
}

}  // namespace tarn::files
