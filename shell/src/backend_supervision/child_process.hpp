#pragma once
// A started child process that the shell owns: spawning with a fresh environment, process
// group and redirected streams, and asking without blocking whether it has ended.
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarn::backend_supervision {

struct ExitStatus {
  bool exited = false;  // true: ended with `code`; false: ended by `signal`
  int code = 0;
  int signal = 0;
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

struct SpawnRequest {
  std::string program;  // path of the executable (not looked up on PATH)
  std::vector<std::string> args;  // without argv[0]
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the inherited environment
  std::vector<std::string> env_remove;          // removed from the inherited environment
  std::string working_dir;                      // empty: the shell's own
  int stdout_fd = -1;                           // -1: the null device
  int stderr_fd = -1;
  bool new_process_group = true;                // the child leads a group whose id is its pid
};

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Nothing while it runs; its status once it ended (the first such answer reaps it).
  Result<std::optional<ExitStatus>> try_wait();

 private:
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

// The environment the child would get from `request` on top of `inherited` ("KEY=value" texts).
std::vector<std::string> child_environment(const std::vector<std::string>& inherited,
                                           const SpawnRequest& request);
std::vector<std::string> current_environment();

// The error is the system's text (for example "No such file or directory").
Result<std::unique_ptr<ChildProcess>> spawn_child(const SpawnRequest& request);

}  // namespace tarn::backend_supervision
