#pragma once
// Standard output of a short tool run (xdotool) for the desktop tests.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tarn::gui_testing {

struct ToolRun {
  std::string out;
  std::string err;
};

inline ToolRun run_tool_once(const std::vector<std::string>& argv) {
  int out_fds[2];
  int err_fds[2];
  if (::pipe(out_fds) != 0) return {};
  if (::pipe(err_fds) != 0) {
    ::close(out_fds[0]);
    ::close(out_fds[1]);
    return {};
  }
  std::vector<std::string> copy(argv);
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_fds[0]);
  posix_spawn_file_actions_addclose(&actions, err_fds[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  ToolRun run;
  char buf[512];
  // The tools write a few lines at most, so reading one pipe after the other cannot block.
  for (ssize_t n; (n = ::read(out_fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  for (ssize_t n; (n = ::read(err_fds[0], buf, sizeof buf)) > 0;) run.err.append(buf, static_cast<std::size_t>(n));
  ::close(out_fds[0]);
  ::close(err_fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return run;
}

// Standard output of the tool. A window that vanishes while xdotool walks the window tree
// ends the run with an X error and no answer; such a run says nothing about the windows
// asked for, so it is repeated.
inline std::string output_of(const std::vector<std::string>& argv) {
  ToolRun run;
  for (int attempt = 0; attempt < 5; ++attempt) {
    run = run_tool_once(argv);
    if (run.err.find("X Error of failed request") == std::string::npos) break;
  }
  return run.out;
}

}  // namespace tarn::gui_testing
