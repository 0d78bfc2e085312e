#include "core/launch_diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/process_values.hpp"

namespace tarn::core {
namespace {

void write_fully(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string format_diagnostic_line(std::uint64_t elapsed, std::string_view message) {
  std::string digits = std::to_string(elapsed);
  std::string line = "[+";
  if (digits.size() < 6) line.append(6 - digits.size(), ' ');
  line += digits;
  line += "ms] ";
  line += message;
  line += '\n';
  return line;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point now) {
  if (now < t0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count());
}

void append_launch_diagnostic(const AppDataLocation& where, std::string_view message) {
  auto dir = app_data_dir(where);
  if (!dir) return;
  auto path = dir.value() / kLauncherLog;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  auto t0 = LAUNCH_DIAGNOSTICS_T0.get_or_init();
  write_fully(fd.get(), format_diagnostic_line(elapsed_ms(t0, std::chrono::steady_clock::now()), message));
}

void reset_launch_diagnostics(const AppDataLocation& where) {
  auto dir = app_data_dir(where);
  if (!dir) return;
  auto path = dir.value() / kLauncherLog;
  rotate_previous_log(path);
  LAUNCH_DIAGNOSTICS_T0.get_or_init();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

std::filesystem::path rotated_log_name(const std::filesystem::path& path) {
  auto name = path.stem().string() + ".prev" + path.extension().string();
  return path.parent_path() / name;
}

void rotate_previous_log(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return;
  ::rename(path.c_str(), rotated_log_name(path).c_str());
}

Result<UniqueFd> create_log_file(const std::filesystem::path& dir, std::string_view name) {
  auto path = dir / std::string(name);
  rotate_previous_log(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  return UniqueFd(fd);
}

void stderr_line(std::string_view line) {
  std::string text = "[tarn-desktop] ";
  text += line;
  text += '\n';
  write_fully(STDERR_FILENO, text);
}

}  // namespace tarn::core
