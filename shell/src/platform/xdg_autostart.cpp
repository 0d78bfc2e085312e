/*
 * Switches starting at login on or off through one desktop entry file, whose presence and content
 * are the whole state. The wanted content comes from entry_text() alone: enable() writes it, and
 * rewrite_if_stale() compares the file with it byte for byte. That refresh asks is_enabled()
 * first, so an entry the user switched off is never turned on again by it. System errors come back
 * as failed results that begin with the path concerned.
 */
#include "platform/xdg_autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarn::platform {

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path autostart_dir, std::string identifier, std::string executable,
                           std::string app_name)
    : dir_(std::move(autostart_dir)),
      identifier_(std::move(identifier)),
      executable_(std::move(executable)),
      app_name_(std::move(app_name)) {}

fs::path XdgAutostart::entry_path() const { return dir_ / (identifier_ + ".desktop"); }

// The characters that get a backslash are all in the reserved set, so a backslash escape never
// appears outside quotes. A percent sign is doubled but forces no quotes: /opt/my app/a$b becomes
// "/opt/my app/a\$b" with the quotes, while /opt/50%off becomes /opt/50%%off without them.
std::string desktop_exec_quote(const std::string& program) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string escaped;
  bool needs_quotes = false;
  for (const char c : program) {
    if (kReserved.find(c) != std::string_view::npos) needs_quotes = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return needs_quotes ? "\"" + escaped + "\"" : escaped;
}

std::string autostart_program(const std::string& executable_path) {
  const std::string suffix = "-gtk";
  // Strictly longer, so a path that is just "-gtk" is not cut down to an empty launcher.
  if (executable_path.size() > suffix.size() &&
      executable_path.compare(executable_path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    const std::string launcher = executable_path.substr(0, executable_path.size() - suffix.size());
    std::error_code ec;
    if (fs::is_regular_file(launcher, ec)) return launcher;
  }
  return executable_path;
}

Result<bool> XdgAutostart::rewrite_if_stale() const {
  auto enabled = is_enabled();
  if (!enabled) return fail(enabled.error());
  if (!*enabled) return false;
  std::ifstream in(entry_path());
  std::stringstream text;
  text << in.rdbuf();
  if (text.str() == entry_text()) return false;
  if (auto r = enable(); !r) return fail(r.error());
  return true;
}

std::string XdgAutostart::entry_text() const {
  std::string name;
  // A line break in the name would end the Name line and let the rest be read as further keys.
  for (const char c : app_name_) name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + desktop_exec_quote(executable_) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> XdgAutostart::is_enabled() const {
  const fs::path path = entry_path();
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // Absence is an ordinary "off"; other status errors are reported rather than mistaken for it.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(path.string() + ": " + ec.message());
  if (!fs::exists(st)) return false;
  std::ifstream in(path);
  if (!in) return fail(path.string() + ": " + std::strerror(errno));
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Only keys of the main group count, so Hidden=true below a later group header does not
      // disable the entry.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

Result<void> XdgAutostart::enable() const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fail(dir_.string() + ": " + ec.message());
  const fs::path path = entry_path();
  // In the same directory as the entry, because rename replaces a file atomically only within one
  // filesystem.
  const fs::path tmp = dir_ / ("." + identifier_ + ".desktop.tmp");
  const std::string text = entry_text();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(tmp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from what was accepted and
  // repeats a call interrupted by a signal.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Copied first, since close and unlink may overwrite errno.
      const std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(tmp.string() + ": " + err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that the final name does not come to point at
  // unwritten content after a crash.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(tmp.string() + ": " + err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(path.string() + ": " + err);
  }
  return {};
}

Result<void> XdgAutostart::disable() const {
  const fs::path path = entry_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace tarn::platform
