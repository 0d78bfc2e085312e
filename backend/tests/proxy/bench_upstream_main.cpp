// The fake upstream as a process, for tools/bench-proxy.sh: prints its port, runs until SIGTERM.
#include <csignal>
#include <cstdio>
#include <thread>

#include "fake_upstream.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main() {
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  tarn::proxy::testing::FakeUpstream upstream;
  std::printf("%d\n", upstream.port());
  std::fflush(stdout);
  upstream.release();
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
