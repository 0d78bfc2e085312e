#include "app/stop_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarn::backend {
namespace {

// SIGUSR2 only wakes the signal watcher when it is to end.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  return set;
}

constexpr const char* kOwnerGone = "the owner process has exited";

}  // namespace

void StopWatch::block_signals() {
  const sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopWatch::StopWatch(std::function<void(const char* why)> stop, std::optional<pid_t> owner)
    : stop_(std::move(stop)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  signals_ = std::thread([this] { watch_signals(); });
  if (owner) owner_ = std::thread([this, pid = *owner] { watch_owner(pid); });
}

StopWatch::~StopWatch() {
  end();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StopWatch::end() {
  if (ending_.exchange(true)) return;
  if (!signals_done_) pthread_kill(signals_.native_handle(), SIGUSR2);
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (signals_.joinable()) signals_.join();
  if (owner_.joinable()) owner_.join();
}

void StopWatch::watch_signals() {
  const sigset_t set = watched_signals();
  while (!ending_) {
    const int sig = sigwaitinfo(&set, nullptr);
    if (sig == SIGTERM || sig == SIGINT) stop_(sig == SIGTERM ? "SIGTERM" : "SIGINT");
  }
  signals_done_ = true;
}

// A pidfd becomes readable when the process ends. Without one (an old kernel) the owner is
// asked every 500 ms instead.
void StopWatch::watch_owner(pid_t owner) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  if (pidfd < 0 && errno == ESRCH) return stop_(kOwnerGone);
  while (!ending_) {
    pollfd watched[2] = {{wake_fd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
    (void)::poll(watched, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 500);
    if (ending_) break;
    const bool gone = pidfd >= 0 ? (watched[1].revents & POLLIN) != 0 : ::kill(owner, 0) != 0 && errno == ESRCH;
    if (gone) {
      stop_(kOwnerGone);
      break;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace tarn::backend
