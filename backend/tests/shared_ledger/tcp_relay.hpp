#pragma once
// A loopback TCP relay in front of the test server, so one backend's link can be cut while
// the others keep theirs. cut() loses every answer: what the client sends still reaches the
// server (which may commit it), nothing comes back, and connections stay open and silent as
// behind a dead route. mend() drops the connections it held and relays again.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::shared_ledger::testing {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  int port() const { return port_; }
  void cut();
  void mend();

 private:
  void accept_loop();
  void pump(int a, int b);

  int target_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false}, stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarn::shared_ledger::testing
