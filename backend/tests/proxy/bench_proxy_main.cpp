// The proxy alone on a loopback port with an in-memory host that counts rows, for
// tools/bench-proxy.sh when no full backend is built. Upstreams come from the environment
// (TARN_PROXY_UPSTREAM_<PROVIDER>), the catalogue from TARN_CATALOGUE_PATH.
#include <csignal>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <thread>

#include "fake_host.hpp"
#include "proxy_front.hpp"
#include "system/system.hpp"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }
}  // namespace

int main() {
  tarn::proxy::testing::FakeHost host;
  auto service = tarn::proxy::make_proxy_service(host, tarn::proxy::proxy_config_from_env(tarn::backend::real_system().getenv));
  auto started = service->start();
  if (!started) {
    std::fprintf(stderr, "proxy: %s\n", started.error().c_str());
    return 1;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  tarn::proxy::testing::ProxyFront front(*service);
  std::printf("%d\n", front.port());
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  service->stop();
  front.stop();
  std::fprintf(stderr, "proxy: %zu rows captured\n", host.rows().size());
  return 0;
}
