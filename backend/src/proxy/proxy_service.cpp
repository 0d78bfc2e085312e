#include "proxy/proxy_host.hpp"

namespace tarn::proxy {

namespace {
// Placeholder until the forwarder lands: starts, registers no routes.
class PendingProxyService final : public ProxyService {
 public:
  Result<void> start() override { return {}; }
  void register_routes(httplib::Server&) override {}
  void stop() override {}
  nlohmann::json enforced_scope_spend() const override { return nlohmann::json::object(); }
};
}  // namespace

std::unique_ptr<ProxyService> make_proxy_service(ProxyHost&, ProxyConfig) {
  return std::make_unique<PendingProxyService>();
}

}  // namespace tarn::proxy
