// The server's limits seen from outside: what happens to the connections past each one, and
// that the backend serves again once the pressure is gone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_process.hpp"

namespace tarn::backend::testing {
namespace {

// Reads until the end of an answer's head, the peer closes or `until` passes.
std::string read_head(int fd, std::chrono::steady_clock::time_point until) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

std::string open_files_line(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) return line;
  return {};
}

TEST(Limits, TheOpenFileLimitIsRaisedToWhatTheSessionAllows) {
  TempDir dir;
  LaunchOptions o = with_token();
  o.open_files = {{256, 4096}};
  auto b = BackendProcess::start(dir.db(), o);
  ASSERT_TRUE(b);
  std::istringstream fields(open_files_line(b->pid()).substr(14));
  unsigned long soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, 4096u);
  EXPECT_EQ(hard, 4096u);
}

// More connections than descriptors: every one is answered (served, or refused with 503 and
// closed), none waits unanswered, and afterwards new connections are served again.
TEST(Limits, PastTheDescriptorsConnectionsAreRefusedAndTheBackendRecovers) {
  TempDir dir;
  LaunchOptions o = with_token();
  o.open_files = {{256, 256}};
  auto b = BackendProcess::start(dir.db(), o);
  ASSERT_TRUE(b);
  const std::string request = "GET /settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b->port()) +
                              "\r\nX-Tarn-Local-Token: " + kToken + "\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 400; ++i) {
    const int fd = connect_loopback(b->port());
    ASSERT_GE(fd, 0) << "connect " << i;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  int served = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int fd : held) {
    const std::string head = read_head(fd, until);
    if (head.rfind("HTTP/1.1 200", 0) == 0) ++served;
    if (head.rfind("HTTP/1.1 503", 0) == 0) ++refused;
  }
  EXPECT_EQ(served + refused, static_cast<int>(held.size())) << served << " served, " << refused << " refused";
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  for (int fd : held) ::close(fd);

  bool answered = false;
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
    const std::string health = raw_exchange(
        b->port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b->port()) + "\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(5));
    answered = health.rfind("HTTP/1.1 200", 0) == 0;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered) << "the backend stopped accepting for good";
}

}  // namespace
}  // namespace tarn::backend::testing
