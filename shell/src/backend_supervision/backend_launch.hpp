#pragma once
// Starting the backend and waiting until it proves to be this shell's own child: port choice,
// orphan reclaim, spawn and publish, health polling, three attempts and the OneDir fallback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "backend_supervision/backend_state.hpp"
#include "backend_supervision/backend_stop.hpp"
#include "backend_supervision/sidecar.hpp"
#include "base/result.hpp"
#include "core/unique_fd.hpp"

namespace tarn::backend_supervision {

struct LaunchedBackend {
  std::string runtime_dir;
  uint32_t pid = 0;
  uint16_t port = 0;
  SidecarLayout layout = SidecarLayout::OneFile;
};

struct BackendSpawnError {
  std::optional<SidecarLayout> layout;
  bool cancelled = false;
  std::string message;
  const std::string& display() const { return message; }
};

BackendSpawnError quitting_error();

// A spawn error, or a plain message for the errors that are never retried.
using LaunchError = std::variant<BackendSpawnError, std::string>;
std::string display_text(const LaunchError& error);
bool is_cancellation(const LaunchError& error);

template <typename T>
class LaunchResult {
 public:
  LaunchResult(T value) : v_(std::move(value)) {}                  // NOLINT
  LaunchResult(BackendSpawnError e) : v_(LaunchError(std::move(e))) {}  // NOLINT
  LaunchResult(LaunchError e) : v_(std::move(e)) {}                // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const LaunchError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, LaunchError> v_;
};

// What a launch needs from the rest of the shell. The limits are fixed in production; tests
// shorten them through this seam.
struct LaunchContext {
  std::string identifier;
  std::string production_identifier;
  std::function<Result<std::string>()> data_dir;  // the application data directory
  std::function<SidecarDirs()> sidecar_dirs;
  std::function<std::string()> local_token;
  // Opens the named log in the folder for writing (rotating the previous one).
  std::function<Result<core::UniqueFd>(const std::string& dir, const std::string& name)> create_log_file;
  DiagnosticSink diagnostic;
  std::function<void(const std::string& line)> stderr_line;  // without the line feed
  std::atomic<bool>* shutting_down = nullptr;
  std::atomic<bool>* onedir_failed = nullptr;
  BackendState* state = nullptr;
  CleanupRegistry* cleanups = nullptr;

  uint16_t preferred_port = 8000;
  // A restart after a crash takes the port the pages already use, when it is still free.
  std::optional<uint16_t> restart_port;
  int max_attempts = 3;
  std::chrono::milliseconds health_limit{20000};
  std::chrono::milliseconds health_pause{100};
  std::chrono::milliseconds orphan_kill_after{3000};
  StopTimings stop;
};

LaunchResult<LaunchedBackend> launch_backend(LaunchContext& ctx);

// ---- the steps, for tests and the doctor ----

std::string port_conflict_warning(uint16_t preferred, uint16_t port);
std::string keychain_service_name(std::string_view identifier);

// Stops a process (not its group) that holds the preferred port; true when it is gone.
bool stop_orphan(int32_t pid, std::chrono::milliseconds kill_after);
// Reclaims or reports each owner of the preferred port (diagnostics only).
void reclaim_orphans(LaunchContext& ctx);

enum class ChildStatusKind { Running, Exited, Missing, Error };
struct BackendChildStatus {
  ChildStatusKind kind = ChildStatusKind::Missing;
  ExitStatus exit;
  std::string error;
};
BackendChildStatus backend_child_status(BackendState& state);

// Success, or the failure message of the attempt.
Result<void> poll_health(LaunchContext& ctx, uint16_t port);

struct SpawnPlan {
  std::string program;
  std::string runtime_dir;
  std::string db_path;
  uint16_t port = 0;
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_remove;
};
Result<std::unique_ptr<ChildProcess>> spawn_with_bootstrap(LaunchContext& ctx, const SpawnPlan& plan);
LaunchResult<uint32_t> spawn_and_publish_backend(LaunchContext& ctx, SidecarLayout layout, SpawnPlan plan);

}  // namespace tarn::backend_supervision

namespace tarn::startup_sequence {

enum class SpawnOutcome { Spawned, Cancelled };
// Spawns under the slot's lock unless the app is quitting; the child is then in the slot.
Result<SpawnOutcome> spawn_and_publish(
    backend_supervision::BackendState& state, const std::atomic<bool>& shutting_down,
    const std::function<Result<std::unique_ptr<backend_supervision::ChildProcess>>()>& spawn, uint32_t& pid_out);

}  // namespace tarn::startup_sequence
