#pragma once
// Starts the real tarn-backend on an ephemeral port with its own temporary folder and talks
// to it over TCP, the way the shell and the pages do.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

namespace tarn::backend::testing {

inline const std::string kToken(64, 'c');

// For a test whose seeded rows and reads must fall in one UTC day (so also one month; the
// backend runs in UTC): a start in the first seconds of a day, or in its last two minutes,
// waits until it can.
void wait_for_room_in_the_utc_day();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string db() const { return (path_ / "tarn.db").string(); }

 private:
  std::filesystem::path path_;
};

struct LaunchOptions {
  std::map<std::string, std::string> env;  // added to a clean environment (TZ=UTC, PATH)
  std::optional<std::vector<std::string>> args;  // replaces the usual six arguments
  int port = 0;
  // The child's open-file limit (soft, hard); the test's own when unset.
  std::optional<std::pair<unsigned long, unsigned long>> open_files;
};

// The usual launch of these tests: the shared token and nothing else set.
inline LaunchOptions with_token() {
  LaunchOptions o;
  o.env = {{"TARN_LOCAL_TOKEN", kToken}};
  return o;
}

class BackendProcess {
 public:
  // Starts and waits (up to 15 s) until the listening line appears; nullptr (with a test
  // failure) if it does not.
  static std::unique_ptr<BackendProcess> start(const std::string& db_path, LaunchOptions options = {});
  // Starts without waiting; for processes expected to fail.
  static std::unique_ptr<BackendProcess> spawn(const std::string& db_path, LaunchOptions options);
  ~BackendProcess();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The exit status if the process ended within the deadline (-1 for a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds deadline);
  void signal(int sig);
  std::string output();  // everything printed to stdout and stderr so far

  // A client with the token and the loopback Host preset.
  httplib::Client client(bool with_token = true) const;

 private:
  void reader(int fd);

  pid_t pid_ = -1;
  int port_ = 0;
  bool reaped_ = false;
  std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes or `timeout` passes.
// `closed` tells whether the peer closed.
// A TCP connection to 127.0.0.1:port (a small receive buffer when rcvbuf > 0); -1 on failure.
int connect_loopback(int port, int rcvbuf = 0);

// With `half_close` the sending side is shut after the bytes, so a request cut short ends at
// once instead of at the server's read timeout.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout, bool* closed = nullptr,
                         bool half_close = false);

}  // namespace tarn::backend::testing
