#pragma once
// Launch diagnostics and log files of the application data directory.
//
// `launcher.log` receives one line per event: "[+" elapsed milliseconds right-aligned in six
// characters "ms] " message "\n", timed from LAUNCH_DIAGNOSTICS_T0. Every call opens,
// appends and closes; nothing is cached and no lock is taken, so any thread may write.
// Before a log is started afresh its non-empty previous content moves to the ".prev" name
// (launcher.log -> launcher.prev.log). Files are created with mode 0666 less the umask.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/app_data.hpp"
#include "core/unique_fd.hpp"

namespace tarn::core {

inline constexpr const char* kLauncherLog = "launcher.log";

// "[+" + elapsed right-aligned in 6 (longer numbers in full) + "ms] " + message + "\n".
std::string format_diagnostic_line(std::uint64_t elapsed_ms, std::string_view message);

// Whole milliseconds from `t0` to `now` (0 when `now` is earlier).
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point now);

// Appends one diagnostic line; dropped silently when the folder or file cannot be opened.
void append_launch_diagnostic(const AppDataLocation& where, std::string_view message);

// Rotates `launcher.log`, sets the zero point if unset, and starts the log empty.
void reset_launch_diagnostics(const AppDataLocation& where);

// The ".prev" name: stem + ".prev" + ("." + extension when there is one).
std::filesystem::path rotated_log_name(const std::filesystem::path& path);

// Moves a non-empty regular file (not following a final symlink) to its rotated name,
// replacing that file. Anything else, and every error, leaves things as they are.
void rotate_previous_log(const std::filesystem::path& path);

// Rotates `dir/name`, then creates it empty for writing (mode 0666 less the umask).
Result<UniqueFd> create_log_file(const std::filesystem::path& dir, std::string_view name);

// Writes "[tarn-desktop] " + line + "\n" to standard error in one write.
void stderr_line(std::string_view line);

}  // namespace tarn::core
