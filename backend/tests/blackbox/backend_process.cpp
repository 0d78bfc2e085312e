#include "backend_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::backend::testing {
namespace {
// A server that answers early and closes must not kill the test with SIGPIPE.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("tarn-backend-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

void wait_for_room_in_the_utc_day() {
  constexpr std::int64_t kDayMs = 86'400'000;
  for (;;) {
    const std::int64_t into_day =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() %
        kDayMs;
    if (into_day >= 10'000 && kDayMs - into_day > 120'000) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<BackendProcess> BackendProcess::spawn(const std::string& db_path, LaunchOptions options) {
  std::vector<std::string> args = options.args.value_or(std::vector<std::string>{
      "--bind-host", "127.0.0.1", "--bind-port", std::to_string(options.port), "--db-path", db_path});
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env["UBSAN_OPTIONS"] = ubsan;
  // A suite run on a shifted clock (faketime, to cross a midnight on purpose) shifts the
  // backend's clock with it.
  for (const char* name : {"LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC"})
    if (const char* value = std::getenv(name)) env[name] = value;
  for (const auto& [k, v] : options.env) env[k] = v;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(TARN_BACKEND_EXE)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that crashed
    if (options.open_files) {
      const rlimit r{options.open_files->first, options.open_files->second};
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(126);
    }
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::execve(TARN_BACKEND_EXE, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  auto p = std::unique_ptr<BackendProcess>(new BackendProcess());
  p->pid_ = pid;
  p->reader_ = std::thread([raw = p.get(), fd = pipe_fds[0]] { raw->reader(fd); });
  return p;
}

std::unique_ptr<BackendProcess> BackendProcess::start(const std::string& db_path, LaunchOptions options) {
  auto p = spawn(db_path, std::move(options));
  if (!p) {
    ADD_FAILURE() << "fork failed";
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = p->output();
    const auto at = out.find("listening on 127.0.0.1:");
    if (at != std::string::npos) {
      const auto end = out.find(' ', at + 23);
      if (end != std::string::npos) {
        p->port_ = std::stoi(out.substr(at + 23, end - at - 23));
        return p;
      }
    }
    if (p->wait_exit(std::chrono::milliseconds(0))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "tarn-backend did not start: " << p->output();
  return nullptr;
}

BackendProcess::~BackendProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void BackendProcess::reader(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    out_.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string BackendProcess::output() {
  std::lock_guard lock(mu_);
  return out_;
}

std::optional<int> BackendProcess::wait_exit(std::chrono::milliseconds deadline) {
  if (reaped_) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (reader_.joinable()) reader_.join();  // all output is in once the pipe closes
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BackendProcess::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

httplib::Client BackendProcess::client(bool with_token) const {
  httplib::Client c("127.0.0.1", port_);
  httplib::Headers h{{"Host", "127.0.0.1:" + std::to_string(port_)}};
  if (with_token) h.emplace("X-Tarn-Local-Token", kToken);
  c.set_default_headers(h);
  c.set_connection_timeout(std::chrono::seconds(5));
  c.set_read_timeout(std::chrono::seconds(10));
  return c;
}

int connect_loopback(int port, int rcvbuf) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout, bool* closed,
                         bool half_close) {
  std::string out;
  if (closed) *closed = false;
  const int s = connect_loopback(port);
  if (s < 0) return out;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(s, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  return out;
}

}  // namespace tarn::backend::testing
