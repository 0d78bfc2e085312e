#include "proxy/upstream_pool.hpp"

#include <httplib.h>

namespace tarn::proxy {

namespace {
constexpr std::size_t kMaxIdlePerOrigin = 64;

std::pair<time_t, time_t> split_ms(std::chrono::milliseconds ms) {
  return {static_cast<time_t>(ms.count() / 1000), static_cast<time_t>((ms.count() % 1000) * 1000)};
}
}  // namespace

Result<UpstreamBase> parse_upstream_base(const std::string& url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return fail("upstream base '" + url + "' has no scheme");
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return fail("upstream base '" + url + "' must be http or https");
  std::size_t host_start = scheme_end + 3;
  std::size_t path_start = url.find('/', host_start);
  std::string host = url.substr(host_start, path_start == std::string::npos ? std::string::npos : path_start - host_start);
  if (host.empty() || host.find_first_of("@?# ") != std::string::npos) return fail("upstream base '" + url + "' has no usable host");
  UpstreamBase base;
  base.origin = scheme + "://" + host;
  if (path_start != std::string::npos) base.prefix = url.substr(path_start);
  while (!base.prefix.empty() && base.prefix.back() == '/') base.prefix.pop_back();
  return base;
}

UpstreamPool::UpstreamPool(const ProxyConfig& config) : config_(config) {}
UpstreamPool::~UpstreamPool() = default;

UpstreamPool::Lease::Lease(UpstreamPool* pool, std::string origin, std::unique_ptr<httplib::Client> client)
    : pool_(pool), origin_(std::move(origin)), client_(std::move(client)) {}
UpstreamPool::Lease::Lease(Lease&& o) noexcept
    : pool_(o.pool_), origin_(std::move(o.origin_)), client_(std::move(o.client_)), reusable_(o.reusable_) {
  o.pool_ = nullptr;
}
UpstreamPool::Lease::~Lease() {
  if (pool_ && client_) pool_->give_back(origin_, std::move(client_), reusable_);
}

UpstreamPool::Lease UpstreamPool::acquire(const std::string& origin) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<httplib::Client> client;
  std::vector<Idle> expired;
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[origin];
    while (!list.empty()) {
      Idle item = std::move(list.back());
      list.pop_back();
      if (now - item.since < config_.idle_timeout) {
        client = std::move(item.client);
        break;
      }
      expired.push_back(std::move(item));
    }
  }
  expired.clear();  // closes stale connections outside the lock
  if (!client) {
    client = std::make_unique<httplib::Client>(origin);
    auto [cs, cus] = split_ms(config_.connect_timeout);
    client->set_connection_timeout(cs, cus);
    auto [rs, rus] = split_ms(config_.read_timeout);
    client->set_read_timeout(rs, rus);
    client->set_write_timeout(rs, rus);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_follow_location(false);
    client->set_decompress(false);
    client->enable_server_certificate_verification(true);
    if (!config_.ca_bundle.empty()) client->set_ca_cert_path(config_.ca_bundle.string());
  }
  {
    std::lock_guard lock(mu_);
    busy_.insert(client.get());
    if (stopping_) client->stop();
  }
  return Lease(this, origin, std::move(client));
}

void UpstreamPool::give_back(const std::string& origin, std::unique_ptr<httplib::Client> client, bool reusable) {
  std::unique_ptr<httplib::Client> drop;
  {
    std::lock_guard lock(mu_);
    busy_.erase(client.get());
    auto& list = idle_[origin];
    if (reusable && !stopping_ && list.size() < kMaxIdlePerOrigin) {
      list.push_back({std::move(client), std::chrono::steady_clock::now()});
      return;
    }
    drop = std::move(client);
  }
}

void UpstreamPool::stop_all() {
  std::map<std::string, std::vector<Idle>> idle;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (httplib::Client* c : busy_) c->stop();
    idle.swap(idle_);
  }
}

}  // namespace tarn::proxy
