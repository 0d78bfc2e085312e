#include "files/private_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "files/errno_text.hpp"
#include "files/unique_fd.hpp"

namespace tarn::files {
namespace fs = std::filesystem;

namespace {

std::string mode_text(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Absolute, with links resolved in the folders above, never in the last name (a link there is
// refused by the caller, not followed).
fs::path resolved(const fs::path& dir) {
  fs::path abs = fs::absolute(dir).lexically_normal();
  if (abs.filename().empty()) abs = abs.parent_path();
  if (abs == abs.root_path()) return abs;
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) parent = abs.parent_path();
  return parent / abs.filename();
}

// Every folder above `dir` must belong to the user or root, and be writable by others only
// with the sticky bit; otherwise its owner (or anyone who may write to it) can rename `dir`
// away and put a folder of their own in its place.
Result<void> parents_safe(const fs::path& dir, uid_t uid) {
  for (fs::path cur = dir.parent_path();; cur = cur.parent_path()) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return fail(cur.string() + ": " + errno_text(errno));
    if (S_ISLNK(st.st_mode)) return fail(cur.string() + " changed into a symbolic link while it was checked");
    if (st.st_uid != 0 && st.st_uid != uid)
      return fail(cur.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + "), who could replace " +
                  dir.string());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return fail(cur.string() + " can be changed by other users (mode " + mode_text(st.st_mode) + "), who could replace " +
                  dir.string());
    if (cur == cur.root_path() || cur.parent_path() == cur) break;
  }
  return {};
}

}  // namespace

std::string folder_problem(const struct stat& st, uid_t uid) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != uid) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "can be written by other users (mode " + mode_text(st.st_mode) + ")";
  return "";
}

Result<void> ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return fail("no folder given");
  const uid_t uid = ::geteuid();
  const fs::path target = resolved(dir);
  // Missing folders are made first (0700, top down), then the whole chain is checked: a parent
  // another user made in between is seen by the check, not trusted.
  std::vector<fs::path> missing;
  for (fs::path p = target; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(p.string() + ": " + errno_text(errno));
    missing.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot create " + it->string() + ": " + errno_text(errno));
  if (auto r = parents_safe(target, uid); !r) return r;
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    struct stat link {};
    // With O_DIRECTORY a link is reported as ENOTDIR, not ELOOP.
    if (e == ELOOP || (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))
      return fail(target.string() + " is a symbolic link");
    if (e == ENOTDIR) return fail(target.string() + " is not a folder");
    return fail("cannot open " + target.string() + ": " + errno_text(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("cannot check " + target.string() + ": " + errno_text(errno));
  if (st.st_uid != uid)
    return fail(target.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + "); remove it or choose another folder");
  // Ours: whatever its mode was, it is private from now on.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return fail("cannot make " + target.string() + " private: " + errno_text(errno));
  return {};
}

Result<void> check_own_dir(const fs::path& dir) {
  if (dir.empty()) return fail("no folder given");
  const uid_t uid = ::geteuid();
  std::error_code ec;
  const fs::path target = fs::canonical(fs::absolute(dir), ec);
  if (ec) return fail(dir.string() + ": " + ec.message());
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return fail(target.string() + ": " + errno_text(errno));
  if (std::string why = folder_problem(st, uid); !why.empty()) return fail(target.string() + " " + why);
  return parents_safe(target, uid);
}

}  // namespace tarn::files
