#include "backend_supervision/tool_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarn::backend_supervision {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
};

// How often a run that can be stopped looks at its stop request.
constexpr int kStopCheckMs = 100;

enum class Drained { Done, TimedOut, Stopped };

// Reads both pipes until both reach end of file, so that neither can fill up and stall the tool.
Drained drain(int out_fd, int err_fd, std::string& out, std::string& err,
              std::optional<std::chrono::steady_clock::time_point> deadline, const std::stop_token& stop) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (stop.stop_requested()) return Drained::Stopped;
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Drained::TimedOut;
      wait_ms = static_cast<int>(left.count());
    }
    if (stop.stop_possible() && (wait_ms < 0 || wait_ms > kStopCheckMs)) wait_ms = kStopCheckMs;
    int ready = ::poll(fds, 2, wait_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Drained::Done;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return Drained::Done;
}

}  // namespace

Result<ToolRun> run_tool(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> limit,
                         std::stop_token stop) {
  if (argv.empty()) return fail("no program given");
  if (stop.stop_requested()) return fail(argv[0] + " was stopped");
  Pipe out, err;
  if (!out.open() || !err.open()) return fail(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
#ifdef __linux__
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::strerror(rc));

  ::close(out.write_end);
  out.write_end = -1;
  ::close(err.write_end);
  err.write_end = -1;

  ToolRun run;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  if (const Drained drained = drain(out.read_end, err.read_end, run.out, run.err, deadline, stop);
      drained != Drained::Done) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (drained == Drained::Stopped) return fail(argv[0] + " was stopped");
    return fail(argv[0] + " did not finish within " + std::to_string(limit->count()) + " ms");
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    run.exited = true;
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace tarn::backend_supervision
