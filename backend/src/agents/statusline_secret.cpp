#include "agents/statusline_secret.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tarn::backend::agents {
namespace fs = std::filesystem;

namespace {

bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<void> write_private(const fs::path& path, const std::string& text, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail("cannot write " + path.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return fail("cannot write " + path.string());
  return {};
}

Result<void> private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

Result<std::string> load_or_create_secret(const fs::path& dir) {
  if (auto r = private_dir(dir); !r) return fail(r.error());
  const fs::path path = dir / "secret";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    std::array<char, 128> buf{};
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    std::string text(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!is_hex64(text)) return fail(path.string() + " does not hold a 64-digit hex secret; remove it to make a new one");
    return text;
  }
  if (errno != ENOENT) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  std::array<unsigned char, 32> raw{};
  if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) return fail("no randomness for the status-line secret");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  for (unsigned char b : raw) {
    secret.push_back(kHex[b >> 4]);
    secret.push_back(kHex[b & 15]);
  }
  if (auto r = write_private(path, secret + "\n", true); !r) {
    if (errno == EEXIST) return load_or_create_secret(dir);  // another start made it meanwhile
    return fail(r.error());
  }
  return secret;
}

Result<void> write_endpoint(const fs::path& dir, const std::string& url, const std::string& secret) {
  if (auto r = private_dir(dir); !r) return r;
  // curl reads it with -H @file, so the secret never appears on a command line (ps).
  if (auto r = write_private(dir / "header", "X-Tarn-Agent-Secret: " + secret + "\n", false); !r) return r;
  const fs::path tmp = dir / "endpoint.tmp";
  if (auto r = write_private(tmp, url + "\n", false); !r) return r;
  std::error_code ec;
  fs::rename(tmp, dir / "endpoint", ec);
  if (ec) return fail("cannot write " + (dir / "endpoint").string() + ": " + ec.message());
  return {};
}

}  // namespace tarn::backend::agents
