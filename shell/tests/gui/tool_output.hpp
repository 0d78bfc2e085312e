/*
 * Runs a program found through PATH and returns what it wrote to standard output, read through a
 * pipe until the end. A failed pipe or spawn gives an empty string, and the exit status is
 * dropped.
 */
#pragma once
// Standard output of a short tool run (xdotool) for the desktop tests.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tarn::gui_testing {

inline std::string output_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<std::string> copy(argv);
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Ends only when no write end remains open, hence the parent closing its own copy first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waiting comes after draining: a child blocked on a full pipe would never exit.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace tarn::gui_testing
