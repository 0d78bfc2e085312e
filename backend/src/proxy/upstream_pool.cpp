#include "proxy/upstream_pool.hpp"

#include <fstream>

#include <poll.h>
#include <sys/socket.h>

namespace tarn::proxy {

namespace net = boost::asio;

namespace {
constexpr std::size_t kMaxIdlePerOrigin = 64;

// An idle kept-alive connection must have nothing to read: a readable one was closed by the
// provider (or sent bytes nobody asked for) and would fail the next request.
bool still_open(UpstreamConnection& c) {
  auto& s = c.socket();
  if (!s.is_open()) return false;
  pollfd p{s.native_handle(), POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  return r == 0;
}
}  // namespace

void UpstreamConnection::close() {
  boost::system::error_code ec;
  socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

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

Origin split_origin(const std::string& origin) {
  Origin o;
  o.tls = origin.starts_with("https://");
  std::string rest = origin.substr(origin.find("://") + 3);
  o.host_header = rest;
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    o.host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    o.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    o.host = rest;
  }
  o.port = port.empty() ? (o.tls ? "443" : "80") : port;
  return o;
}

UpstreamPool::UpstreamPool(const ProxyConfig& config) : config_(config) {}
UpstreamPool::~UpstreamPool() { stop_all(); }

Result<void> UpstreamPool::prepare() {
  if (!config_.ca_bundle.empty() && !std::ifstream(config_.ca_bundle))
    return fail("TARN_PROXY_CA_BUNDLE '" + config_.ca_bundle.string() + "' cannot be read");
  return {};
}

Result<void> UpstreamPool::load_trust() {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("the system's certificate store cannot be read: " + ec.message());
  if (!config_.ca_bundle.empty()) {
    ctx->load_verify_file(config_.ca_bundle.string(), ec);
    if (ec) return fail("TARN_PROXY_CA_BUNDLE '" + config_.ca_bundle.string() + "': " + ec.message());
  }
  ctx->set_verify_mode(net::ssl::verify_peer);
  tls_ = std::move(ctx);
  return {};
}

namespace {
const void* loop_of(const net::any_io_executor& ex) { return &net::query(ex, net::execution::context); }
}  // namespace

std::unique_ptr<UpstreamConnection> UpstreamPool::take(const std::string& origin, const net::any_io_executor& executor) {
  const auto now = std::chrono::steady_clock::now();
  const void* loop = loop_of(executor);
  std::vector<Idle> stale;
  Idle found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    for (std::size_t pass = 0; pass < 2 && !found.conn; ++pass) {
      for (std::size_t i = list.size(); i-- > 0;) {
        if (pass == 0 && list[i].loop != loop) continue;
        Idle item = std::move(list[i]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        if (now - item.since < config_.idle_timeout && still_open(*item.conn)) {
          found = std::move(item);
          break;
        }
        stale.push_back(std::move(item));
      }
    }
  }
  for (Idle& s : stale) s.conn->close();
  if (found.conn && found.loop != loop && found.conn->plain) {
    boost::system::error_code ec;
    auto& old = *found.conn->plain;
    const auto protocol = old.local_endpoint(ec).protocol();
    const auto fd = ec ? -1 : old.release(ec);
    if (ec || fd < 0) return nullptr;
    found.conn->plain.emplace(executor, protocol, fd);
  }
  return std::move(found.conn);
}

void UpstreamPool::give_back(std::unique_ptr<UpstreamConnection> c) {
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[c->origin];
    if (!stopping_ && list.size() < kMaxIdlePerOrigin) {
      const void* loop = loop_of(c->socket().get_executor());
      list.push_back({std::move(c), std::chrono::steady_clock::now(), loop});
      return;
    }
  }
  c->close();
}

void UpstreamPool::stop_all() {
  std::map<std::string, std::vector<Idle>> idle;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    idle.swap(idle_);
  }
  for (auto& [origin, list] : idle)
    for (Idle& i : list) i.conn->close();
}

}  // namespace tarn::proxy
