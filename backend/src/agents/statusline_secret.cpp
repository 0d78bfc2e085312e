#include "agents/statusline_secret.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "files/private_dir.hpp"
#include "files/regular_file.hpp"

namespace tarn::backend::agents {
namespace fs = std::filesystem;

namespace {

bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A new file only (O_EXCL): nothing already at the path, a link included, is written through.
Result<void> write_private(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot write " + path.string() + ": " + std::strerror(errno));
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return fail("cannot write " + path.string());
  return {};
}

// Written beside and renamed into place: a file another user left here is replaced by one of
// ours, never written into.
Result<void> replace_private(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path tmp = dir / ("." + name + ".tmp");
  ::unlink(tmp.c_str());
  if (auto r = write_private(tmp, text); !r) return r;
  if (::rename(tmp.c_str(), (dir / name).c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail("cannot write " + (dir / name).string() + ": " + why);
  }
  return {};
}

}  // namespace

Result<std::string> load_or_create_secret(const fs::path& dir) {
  if (auto r = files::ensure_private_dir(dir); !r) return fail(r.error());
  const fs::path path = dir / "secret";
  auto existing = files::open_regular(AT_FDCWD, path.c_str());
  if (existing) {
    // A secret someone else wrote would let them sign pushes as this user.
    if (existing->st.st_uid != ::geteuid())
      return fail(path.string() + " belongs to another user (uid " + std::to_string(existing->st.st_uid) +
                  "); remove it to make a new one");
    if ((existing->st.st_mode & 077) != 0) ::fchmod(existing->fd.get(), 0600);
    std::array<char, 128> buf{};
    const ssize_t n = ::read(existing->fd.get(), buf.data(), buf.size());
    std::string text(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!is_hex64(text)) return fail(path.string() + " does not hold a 64-digit hex secret; remove it to make a new one");
    return text;
  }
  if (existing.error() != "missing") return fail("cannot read " + path.string() + ": " + existing.error());
  std::array<unsigned char, 32> raw{};
  if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) return fail("no randomness for the status-line secret");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  for (unsigned char b : raw) {
    secret.push_back(kHex[b >> 4]);
    secret.push_back(kHex[b & 15]);
  }
  if (auto r = write_private(path, secret + "\n"); !r) {
    if (errno == EEXIST) return load_or_create_secret(dir);  // another start made it meanwhile
    return fail(r.error());
  }
  return secret;
}

Result<void> write_endpoint(const fs::path& dir, const std::string& url, const std::string& secret) {
  if (auto r = files::ensure_private_dir(dir); !r) return r;
  // curl reads it with -H @file, so the secret never appears on a command line (ps).
  if (auto r = replace_private(dir, "header", "X-Tarn-Agent-Secret: " + secret + "\n"); !r) return r;
  return replace_private(dir, "endpoint", url + "\n");
}

}  // namespace tarn::backend::agents
