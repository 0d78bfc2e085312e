#include "provider_limits/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/app_data.hpp"

namespace tarn::provider_limits {
namespace {

Error os_error(int err) { return fail(core::os_error_text(err)); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_error(err);
  return {};
}

}  // namespace

std::filesystem::path pending_path_for(const std::filesystem::path& document) {
  std::filesystem::path pending = document;
  pending.replace_extension("limits-pending");
  return pending;
}

Result<void> write_atomic(const std::filesystem::path& document, const json::Value& value) {
  const std::filesystem::path pending = pending_path_for(document);
  const std::string bytes = json::write_pretty(value);

  int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  Result<void> written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = os_error(errno);
  if (::close(fd) != 0 && written) written = os_error(errno);
  if (!written) return written;

  if (::rename(pending.c_str(), document.c_str()) != 0) return os_error(errno);
  std::filesystem::path dir = document.parent_path();
  // Reported, although the new document is in place: until the directory reaches the disk the
  // save is not durable, and the caller should not be told otherwise.
  return sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

}  // namespace tarn::provider_limits
