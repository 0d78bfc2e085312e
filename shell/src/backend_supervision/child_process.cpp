/*
 * Starts a child through posix_spawn and reports how it ended. spawn_child prepares descriptors,
 * signal state, group, arguments and environment, then wraps the new pid in a ChildProcess;
 * try_wait polls that pid without blocking and keeps the final status. With new_process_group set,
 * the pid is also the group id, which the stop code needs to signal the group as -pid.
 */
#include "backend_supervision/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarn::backend_supervision {

// Code 3 gives "exit status: 3" and signal 9 gives "signal: 9 (SIGKILL)"; a number without a known
// abbreviation stays bare.
std::string ExitStatus::text() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string out = "signal: " + std::to_string(signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) out += std::string(" (SIG") + abbrev + ")";
  return out;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  // Once reaped, the pid may be reused by the system, so later calls answer from the stored status
  // and do not ask waitpid again.
  if (status_) return status_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(std::strerror(errno));
  if (rc == 0) return std::optional<ExitStatus>{};
  ExitStatus exit;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.code = WEXITSTATUS(status);
  } else {
    exit.signal = WTERMSIG(status);
  }
  status_ = exit;
  return status_;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

// With A=1 and B=2 inherited, A=5 in env_set and B in env_remove, the result is just A=5. A name
// in both lists ends up set, because env_set is appended last.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited,
                                           const SpawnRequest& request) {
  auto key_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (const auto& entry : inherited) {
    std::string key = key_of(entry);
    bool removed = std::find(request.env_remove.begin(), request.env_remove.end(), key) != request.env_remove.end();
    if (!removed && !request.env_set.contains(key)) env.push_back(entry);
  }
  for (const auto& [key, value] : request.env_set) env.push_back(key + "=" + value);
  return env;
}

Result<std::unique_ptr<ChildProcess>> spawn_child(const SpawnRequest& request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child runs these actions in the order added, so the logs must be on 1 and 2 before the
  // descriptors from 3 up are closed.
  if (request.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (request.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
#ifdef __linux__
  // Only the three standard streams reach the child: a descriptor the shell (or a library in it)
  // left inheritable, such as the single-instance listener, would otherwise outlive the shell in
  // the backend.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (!request.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.working_dir.c_str());
  }

  // The shell's threads may block or ignore signals; the backend starts with the defaults so that
  // SIGTERM stops it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  // The texts are complete before pointers into them are taken, as a growing vector could move its
  // strings; they must also outlive the posix_spawn call.
  std::vector<std::string> argv_text;
  argv_text.push_back(request.program);
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(current_environment(), request);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH, so
  // program must be a path.
  int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  return std::make_unique<ChildProcess>(pid);
}

}  // namespace tarn::backend_supervision
