#include "core/document_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/app_data.hpp"
#include "core/unique_fd.hpp"

namespace tarn::core {
namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::filesystem::path temp_name_for(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  auto name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter.fetch_add(1));
  return path.parent_path() / name;
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking open: a FIFO (or a device) at the path must not hang the UI thread in open().
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return fail(os_error_text(errno));
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));  // what read() would have said
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + path.string());
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return fail("file is larger than " + std::to_string(max_bytes) + " bytes: " + path.string());
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return fail("file is larger than " + std::to_string(max_bytes) + " bytes: " + path.string());
  }
  return out;
}

Result<std::optional<json::Document>> read_json_document(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::optional<json::Document>{};
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(bytes.error());
  if (!json::is_valid_utf8(bytes.value())) return fail("stream did not contain valid UTF-8");
  auto doc = json::parse_document(bytes.value());
  if (!doc) return fail(doc.error());
  return std::optional<json::Document>(std::move(doc.value()));
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = temp_name_for(path);
  int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (raw < 0) return fail(os_error_text(errno));
  UniqueFd fd(raw);
  auto fail_and_remove = [&](int error_number) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(os_error_text(error_number));
  };
  if (auto w = write_all(fd.get(), bytes); !w) {
    ::unlink(temp.c_str());
    return w;
  }
  if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
  if (fd.reset() != 0) return fail_and_remove(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail_and_remove(errno);
  // The rename itself must reach the disk for the new content to survive a crash.
  auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> write_json_document(const std::filesystem::path& path, const json::Value& value) {
  return write_file_atomic(path, json::write_pretty(value));
}

Result<void> write_json_document(const std::filesystem::path& path, const json::OrderedValue& value) {
  return write_file_atomic(path, json::write_pretty(value));
}

}  // namespace tarn::core
