#include "backend_supervision/backend_launch.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "backend_supervision/health.hpp"
#include "backend_supervision/port_owners.hpp"
#include "backend_supervision/socket_util.hpp"
#include "backend_supervision/text.hpp"
#include "core/identity.hpp"
#include "files/private_dir.hpp"

namespace tarn::backend_supervision {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kHost = kLoopbackHost;

bool quitting(const LaunchContext& ctx) { return ctx.shutting_down->load(); }

std::optional<std::string> canonical(const std::string& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved.string();
}

bool exists_now(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<uint16_t> ephemeral_port() {
  auto listener = listen_loopback(0);
  if (!listener) return fail(listener.error());
  return local_port(listener->get());
}

// The port for this attempt, or a plain error that ends the launch.
Result<uint16_t> choose_port(LaunchContext& ctx) {
  if (ctx.restart_port) {
    if (auto probe = listen_loopback(*ctx.restart_port)) return *ctx.restart_port;
    ctx.diagnostic("Port " + std::to_string(*ctx.restart_port) + " is taken now; the restarted backend gets another one.");
  }
  if (ctx.identifier == ctx.production_identifier) {
    reclaim_orphans(ctx);
    if (auto probe = listen_loopback(ctx.preferred_port)) return ctx.preferred_port;
    auto port = ephemeral_port();
    if (!port) return port;
    std::string warning = port_conflict_warning(ctx.preferred_port, *port);
    ctx.stderr_line(warning);
    ctx.diagnostic(warning);
    return port;
  }
  auto port = ephemeral_port();
  if (!port) return port;
  std::string line = "isolated identity " + ctx.identifier + " selected ephemeral backend port " + std::to_string(*port);
  ctx.stderr_line("[tarn-desktop] " + line);
  ctx.diagnostic(line);
  return port;
}

void stop_taken_child(LaunchContext& ctx) {
  if (auto taken = take_backend_child_and_signal(*ctx.state, *ctx.cleanups)) {
    finish_stop_backend_process(std::move(*taken), *ctx.cleanups, ctx.stop);
  }
}

std::string owner_text(std::optional<uint64_t> owner) {
  return owner ? "Some(" + std::to_string(*owner) + ")" : "None";
}

}  // namespace

BackendSpawnError quitting_error() { return {std::nullopt, true, "Tarn is quitting; backend launch abandoned."}; }

std::string display_text(const LaunchError& error) {
  if (const auto* spawn = std::get_if<BackendSpawnError>(&error)) return spawn->message;
  return std::get<std::string>(error);
}

bool is_cancellation(const LaunchError& error) {
  const auto* spawn = std::get_if<BackendSpawnError>(&error);
  return spawn != nullptr && spawn->cancelled;
}

std::string keychain_service_name(std::string_view identifier) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, core::fnv1a64(identifier));
  return std::string("tarn-test-") + hex + ".notifications";
}

std::string port_conflict_warning(uint16_t preferred, uint16_t port) {
  const std::string p = std::to_string(preferred);
  return "[tarn-desktop] WARNING: port " + p + " is already in use, so this instance started its backend on port " +
         std::to_string(port) +
         " instead. The Tarn browser extension posts Frontier telemetry to http://localhost:" + p +
         " ONLY, so Frontier ingest will NOT reach this instance. Run `lsof -nP -iTCP:" + p +
         " -sTCP:LISTEN` to see which process owns port " + p + "; if it is an orphaned Tarn sidecar, stop it and relaunch.";
}

bool stop_orphan(int32_t pid, std::chrono::milliseconds kill_after) {
  if (pid < 2) return false;
  if (::kill(pid, SIGTERM) != 0) return false;
  auto alive = [pid] { return ::kill(pid, 0) == 0 || errno != ESRCH; };
  const auto deadline = Clock::now() + kill_after;
  while (Clock::now() < deadline) {
    if (!alive()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return !alive();
}

void reclaim_orphans(LaunchContext& ctx) {
  auto owners = read_port_owners(kHost, ctx.preferred_port);
  std::vector<PortOwnerRecord> records = owners ? *owners : std::vector<PortOwnerRecord>{};
  std::vector<std::optional<std::string>> packaged;
  for (const auto& path : all_packaged_backend_paths(ctx.sidecar_dirs())) packaged.push_back(canonical(path));
  const std::string preferred = std::to_string(ctx.preferred_port);

  // Desktop sessions reparent orphans to their own subreaper (systemd --user), so "parent 1"
  // rarely holds on Linux; the backend's own /health names the shell that started it, and an
  // owner that is gone makes it an orphan. An upgrade replaces the executable, which the kernel
  // then reports with a " (deleted)" suffix.
  std::optional<uint64_t> owner;
  if (!records.empty()) {
    if (auto body = backend_health_json(ctx.preferred_port)) owner = health_owner_pid(*body);
  }
  const bool owner_gone = owner && *owner != static_cast<uint64_t>(::getpid()) && *owner <= INT32_MAX &&
                          ::kill(static_cast<pid_t>(*owner), 0) != 0 && errno == ESRCH;
  for (const auto& record : records) {
    auto parent = read_process_ppid_and_exe(record.pid);
    if (!parent) continue;
    const std::string exe = process_executable(record.pid).value_or(parent->executable);
    bool known = false;
    for (std::size_t i = 0; i < packaged.size(); ++i) {
      known = known || (packaged[i] && *packaged[i] == exe);
    }
    if (auto resolved = canonical(exe)) {
      for (const auto& path : packaged) known = known || (path && *path == *resolved);
    }
    const bool by_owner = known && owner_gone;
    const bool ours = by_owner || (known && !owner && parent->ppid == 1);
    if (ours) {
      auto pid = parse_i32(record.pid);
      if (!pid) continue;
      bool stopped = stop_orphan(*pid, ctx.orphan_kill_after);
      const std::string why = by_owner ? " whose owning desktop (pid " + std::to_string(*owner) + ") is gone"
                                       : " with no owning desktop (parent 1)";
      ctx.diagnostic("Reclaimed port " + preferred + ": pid " + record.pid + " was an orphaned " + exe + why +
                     "; stopped=" + (stopped ? "true" : "false") + ".");
    } else {
      ctx.diagnostic("Port " + preferred + " is held by pid " + record.pid + " (" + parent->executable +
                     ", parent " + std::to_string(parent->ppid) +
                     "); it is not an orphan of this app's backend, so it was left running.");
    }
  }
}

BackendChildStatus backend_child_status(BackendState& state) {
  auto child = state.lock();
  BackendChildStatus status;
  if (!*child) return status;
  auto answer = (*child)->try_wait();
  if (!answer) {
    status.kind = ChildStatusKind::Error;
    status.error = answer.error();
  } else if (answer->has_value()) {
    status.kind = ChildStatusKind::Exited;
    status.exit = **answer;
  } else {
    status.kind = ChildStatusKind::Running;
  }
  return status;
}

Result<void> poll_health(LaunchContext& ctx, uint16_t port) {
  using std::chrono::milliseconds;
  const std::string where = kHost + ":" + std::to_string(port);
  const uint64_t own_pid = static_cast<uint64_t>(::getpid());
  const auto start = Clock::now();
  for (;;) {
    if (Clock::now() - start >= ctx.health_limit) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ctx.health_limit).count();
      return fail("Tarn backend did not report healthy on " + where + " within " + std::to_string(seconds) +
                  " seconds.");
    }
    const auto reply = health_reply(port, milliseconds(300), milliseconds(500));
    if (reply.status == 200) {
      auto body = reply_json_body(reply);
      std::optional<uint64_t> owner = body ? health_owner_pid(*body) : std::nullopt;
      if (owner && *owner == own_pid) return {};
      auto status = backend_child_status(*ctx.state);
      if (status.kind == ChildStatusKind::Error) return fail(status.error);
      if (status.kind == ChildStatusKind::Exited) {
        return fail("Tarn backend exited (" + status.exit.text() + ") and port " + where +
                    " is answered by a different backend (owner pid " + owner_text(owner) + ").");
      }
    }
    auto status = backend_child_status(*ctx.state);
    switch (status.kind) {
      case ChildStatusKind::Error:
        return fail(status.error);
      case ChildStatusKind::Exited:
        return fail("Tarn backend exited before becoming healthy on " + where + " (status: " + status.exit.text() +
                    ").");
      case ChildStatusKind::Missing:
        return fail("Tarn backend process was stopped before it became healthy on " + where + ".");
      case ChildStatusKind::Running:
        break;
    }
    std::this_thread::sleep_for(ctx.health_pause);
  }
}

Result<std::unique_ptr<ChildProcess>> spawn_with_bootstrap(LaunchContext& ctx, const SpawnPlan& plan) {
  auto out = ctx.create_log_file(plan.runtime_dir, "backend.stdout.log");
  if (!out) return fail(out.error());
  core::UniqueFd out_fd = std::move(*out);
  auto err = ctx.create_log_file(plan.runtime_dir, "backend.stderr.log");
  if (!err) return fail(err.error());
  core::UniqueFd err_fd = std::move(*err);

  SpawnRequest request;
  request.program = plan.program;
  request.args = {"--bind-host", kHost, "--bind-port", std::to_string(plan.port), "--db-path", plan.db_path};
  request.env_set = plan.env_set;
  request.env_set["TARN_DESKTOP_MODE"] = "1";
  request.env_set["TARN_RUNTIME_DIR"] = plan.runtime_dir;
  request.env_set["TARN_LOCAL_TOKEN"] = ctx.local_token();
  request.env_set["TARN_OWNER_PID"] = std::to_string(::getpid());
  // An installed backend reads the catalogue shipped beside it, not the one of the tree it was
  // built from.
  const auto shipped = std::filesystem::path(plan.program).parent_path() / "catalogue" / "models.json";
  std::error_code ec;
  if (std::getenv("TARN_CATALOGUE_PATH") == nullptr && std::filesystem::is_regular_file(shipped, ec)) {
    request.env_set["TARN_CATALOGUE_PATH"] = shipped.string();
  }
  request.env_remove = plan.env_remove;
  request.working_dir = plan.runtime_dir;
  request.stdout_fd = out_fd.get();
  request.stderr_fd = err_fd.get();
  request.new_process_group = true;
  return spawn_child(request);
}

LaunchResult<uint32_t> spawn_and_publish_backend(LaunchContext& ctx, SidecarLayout layout, SpawnPlan plan) {
  if (ctx.identifier != ctx.production_identifier) {
    auto data = ctx.data_dir();
    if (!data) return LaunchError(data.error());
    plan.env_set["TARN_AGENT_INBOX"] = *data + "/agent-inbox";
    plan.env_set["TARN_AGENT_DB"] = *data + "/agent_activity.db";
    plan.env_set["TARN_NOTIFICATION_KEYCHAIN_SERVICE"] = keychain_service_name(ctx.identifier);
    plan.env_set["TARN_ISOLATED_TEST_IDENTITY"] = "1";
    plan.env_remove = {"TARN_OPENAI_ADMIN_KEY", "TARN_ANTHROPIC_ADMIN_KEY"};
  }
  uint32_t pid = 0;
  auto outcome = startup_sequence::spawn_and_publish(
      *ctx.state, *ctx.shutting_down, [&] { return spawn_with_bootstrap(ctx, plan); }, pid);
  if (!outcome) return BackendSpawnError{layout, false, "Could not start the backend sidecar: " + outcome.error()};
  if (*outcome == startup_sequence::SpawnOutcome::Cancelled) return quitting_error();
  return pid;
}

LaunchResult<LaunchedBackend> launch_backend(LaunchContext& ctx) {
  std::optional<std::string> last_error;
  const std::string max = std::to_string(ctx.max_attempts);
  for (int attempt = 1; attempt <= ctx.max_attempts; ++attempt) {
    if (quitting(ctx)) return quitting_error();

    auto data = ctx.data_dir();
    if (!data) return LaunchError(data.error());
    const std::string runtime_dir = *data + "/runtime";
    if (auto made = files::ensure_private_dir(runtime_dir); !made) return LaunchError(made.error());
    const std::string db_path = *data + "/tarn.db";

    auto choice = packaged_backend_choice(ctx.sidecar_dirs(), *ctx.onedir_failed, ctx.diagnostic);
    if (!choice) return LaunchError(choice.error());

    auto port = choose_port(ctx);
    if (!port) return LaunchError(port.error());

    if (!exists_now(choice->path)) {
      ctx.diagnostic("Packaged backend sidecar path resolved but does not exist: " + choice->path);
      return LaunchError("Packaged backend sidecar not found: " + choice->path);
    }

    auto spawned = spawn_and_publish_backend(ctx, choice->layout, SpawnPlan{choice->path, runtime_dir, db_path, *port, {}, {}});
    if (!spawned) {
      const auto* spawn_error = std::get_if<BackendSpawnError>(&spawned.error());
      if (spawn_error == nullptr || spawn_error->cancelled || !spawn_error->layout) return spawned.error();
      if (*spawn_error->layout == SidecarLayout::OneDir && !ctx.onedir_failed->exchange(true)) {
        ctx.diagnostic("Onedir sidecar could not be started (" + spawn_error->message +
                       "); the next attempt uses the legacy single-file sidecar if this bundle carries one.");
      }
      last_error = "Backend start attempt " + std::to_string(attempt) + "/" + max + " failed: " +
                   spawn_error->message + ".";
      continue;
    }

    ctx.diagnostic("Backend spawned (pid " + std::to_string(spawned.value()) + ", port " + std::to_string(*port) +
                   "); waiting for /health off the UI thread.");
    auto healthy = poll_health(ctx, *port);
    if (healthy) return LaunchedBackend{runtime_dir, spawned.value(), *port, choice->layout};

    stop_taken_child(ctx);
    if (choice->layout == SidecarLayout::OneDir && !ctx.onedir_failed->exchange(true)) {
      ctx.diagnostic("Onedir sidecar did not become healthy (" + healthy.error() +
                     "); the next attempt uses the legacy single-file sidecar if this bundle carries one.");
    }
    last_error = "Backend start attempt " + std::to_string(attempt) + "/" + max + " failed: " + healthy.error() +
                 ". See " + runtime_dir + "/backend.stderr.log for backend logs.";
  }
  return LaunchError(last_error.value_or("Backend did not start successfully."));
}

}  // namespace tarn::backend_supervision

namespace tarn::startup_sequence {

Result<SpawnOutcome> spawn_and_publish(
    backend_supervision::BackendState& state, const std::atomic<bool>& shutting_down,
    const std::function<Result<std::unique_ptr<backend_supervision::ChildProcess>>()>& spawn, uint32_t& pid_out) {
  auto slot = state.lock();
  if (shutting_down.load()) return SpawnOutcome::Cancelled;
  auto child = spawn();
  if (!child) return fail(child.error());
  pid_out = static_cast<uint32_t>((*child)->pid());
  *slot = std::move(*child);
  return SpawnOutcome::Spawned;
}

}  // namespace tarn::startup_sequence
