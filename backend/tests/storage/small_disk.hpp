#pragma once
// A disk that really fills up: a small tmpfs, mounted in a private mount namespace of a child
// process so nothing outside the test sees it. The body runs in that child and returns what
// went wrong (empty when everything held); the report comes back to the test.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace tarn::backend::testing {

namespace detail {
inline bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Root (as in CI) needs only a mount namespace; anyone else a user namespace as well.
inline bool private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
}  // namespace detail

// nullopt when the system grants no namespace (the caller skips); else the body's report.
inline std::optional<std::string> on_small_disk(std::size_t bytes, const std::function<std::string(const std::string& dir)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    char dir[] = "/tmp/tarn-small-disk-XXXXXX";
    if (!detail::private_mounts() || !::mkdtemp(dir) ||
        ::mount("tarn", dir, "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0)
      ::_exit(77);
    const std::string report = body(dir);
    (void)!::write(fds[1], report.data(), report.size());
    ::umount(dir);
    ::rmdir(dir);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return report + " (the child ended abnormally)";
  return report;
}

// Takes every free byte of the file system at `dir`; removing the file gives them back.
inline void fill_disk(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(64 * 1024, 'x');
  for (std::size_t size = block.size(); size >= 1;) {
    if (::write(fd, block.data(), size) < 0) size /= 2;
  }
  ::close(fd);
}

}  // namespace tarn::backend::testing
