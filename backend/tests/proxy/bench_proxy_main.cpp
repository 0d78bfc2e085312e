// The proxy alone on a loopback port with an in-memory host that counts rows, for
// tools/bench-proxy.sh when no full backend is built. Upstreams come from the environment
// (TARN_PROXY_UPSTREAM_<PROVIDER>), the catalogue from TARN_CATALOGUE_PATH.
#include <csignal>
#include <cstdio>
#include <thread>

#include <httplib.h>

#include "fake_host.hpp"

namespace {
httplib::Server* g_server = nullptr;
void on_signal(int) {
  if (g_server) g_server->stop();
}
}  // namespace

int main() {
  tarn::proxy::testing::FakeHost host;
  auto service = tarn::proxy::make_proxy_service(host, tarn::proxy::proxy_config_from_env());
  auto started = service->start();
  if (!started) {
    std::fprintf(stderr, "proxy: %s\n", started.error().c_str());
    return 1;
  }
  httplib::Server server;
  server.set_keep_alive_max_count(100000);
  server.set_tcp_nodelay(true);
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  service->register_routes(server);
  g_server = &server;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  service->stop();
  std::fprintf(stderr, "proxy: %zu rows captured\n", host.rows().size());
  return 0;
}
