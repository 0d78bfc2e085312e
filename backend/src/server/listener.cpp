#include "server/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "server/connection.hpp"
#include "server/wire.hpp"

namespace tarn::backend {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

const std::string& busy_answer() {
  static const std::string text =
      wire::bare_answer(503, "Too many connections to the local service; try again shortly.", "Retry-After: 1\r\n");
  return text;
}

bool descriptors_exhausted(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory;
}

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Listener::Listener(ServerState& state, net::io_context& ioc)
    : state_(state), first_(ioc), acceptor_(ioc), first_pause_(ioc), spare_fd_(open_spare()) {}

Listener::~Listener() {
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

int Listener::bind(const std::string& host, int port) {
  boost::system::error_code ec;
  const auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return -1;
  const tcp::endpoint ep(address, static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close(ec);
    return -1;
  }
  return acceptor_.local_endpoint().port();
}

void Listener::start(const std::vector<net::io_context*>& loops) {
  turns_.clear();
  turns_.emplace_back(&acceptor_, &first_pause_);
  for (std::size_t i = 1; i < loops.size(); ++i) {
    auto turn = std::make_unique<Turn>(*loops[i]);
    boost::system::error_code ec;
    const int fd = ::dup(acceptor_.native_handle());
    if (fd < 0) break;  // fewer turns: the loops that have one accept for the others too
    turn->acceptor.assign(acceptor_.local_endpoint().protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    turns_.emplace_back(&turn->acceptor, &turn->pause);
    more_.push_back(std::move(turn));
  }
  net::post(first_, [this] { accept(0); });
}

void Listener::close() {
  std::vector<std::future<void>> closed;
  for (auto [acceptor, pause] : turns_) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    net::post(acceptor->get_executor(), [acceptor, pause, done] {
      boost::system::error_code ec;
      pause->cancel();
      acceptor->close(ec);
      done->set_value();
    });
  }
  for (auto& f : closed) f.wait();
}

void Listener::accept(std::size_t turn) {
  auto& acceptor = *turns_[turn].first;
  if (!acceptor.is_open()) return;
  acceptor.async_accept([this, turn](boost::system::error_code ec, tcp::socket socket) {
    auto& a = *turns_[turn].first;
    if (!a.is_open() || ec == net::error::operation_aborted) return;  // closed by stop()
    if (descriptors_exhausted(ec)) return out_of_descriptors(turn, ec);
    // The next loop waits for the next connection while this one serves its own.
    const std::size_t next = (turn + 1) % turns_.size();
    if (next == turn) {
      accept(turn);
    } else {
      net::post(turns_[next].first->get_executor(), [this, next] { accept(next); });
    }
    // Other failures (a client that reset before it was accepted) concern that client only.
    if (!ec) accepted(std::move(socket));
  });
}

void Listener::accepted(tcp::socket socket) {
  if (short_of_descriptors_.exchange(false)) std::fprintf(stderr, "tarn-backend: accepting connections again\n");
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<Connection> c;
  std::vector<std::shared_ptr<Connection>> seen;  // released after the lock (a last release locks it)
  {
    std::lock_guard lock(state_.mu);
    if (!state_.stopping && (state_.connections.size() < state_.connection_limit || make_room(seen))) {
      c = std::make_shared<Connection>(state_, std::move(socket), ++state_.next_id);
      state_.connections.emplace(c->id(), c);
    }
  }
  if (c) return c->start();
  // Past the limit: a clean refusal, not a silent wait in the backlog.
  socket.non_blocking(true, ec);
  socket.write_some(net::buffer(busy_answer()), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// At the limit a new connection takes the place of one that has waited at least
// kEvictableAfter for a request's head: first the one that has waited longest without ever
// sending a whole head (a client trickling its head, or one that connected and went silent),
// else the longest idle between requests. A flood of slow clients thus never shuts out the
// shell, the pages or an agent, which send their heads at once; a connection with a request
// in progress, or one accepted just now (its head may be on its way), is never closed for room.
bool Listener::make_room(std::vector<std::shared_ptr<Connection>>& seen) {
  Connection* victim = nullptr;
  Connection::Waiting oldest{0, true};
  const std::int64_t latest = (std::chrono::steady_clock::now() - kEvictableAfter).time_since_epoch().count();
  seen.reserve(state_.connections.size());
  for (auto& [id, weak] : state_.connections) {
    auto c = weak.lock();
    if (!c) continue;
    seen.push_back(c);
    const auto w = c->waiting();
    if (!w || w->since_ns > latest) continue;
    const bool better = !victim || (oldest.proven && !w->proven) ||
                        (oldest.proven == w->proven && w->since_ns < oldest.since_ns);
    if (better) {
      victim = c.get();
      oldest = *w;
    }
  }
  return victim && victim->evict();
}

// The descriptor kept in reserve lets the connection at the head of the backlog be taken and
// refused, so a client learns at once that it must come back instead of timing out; then
// accepting pauses briefly, since the table stays full until connections end.
void Listener::out_of_descriptors(std::size_t turn, const boost::system::error_code& ec) {
  if (!short_of_descriptors_.exchange(true)) {
    std::fprintf(stderr, "tarn-backend: out of file descriptors (%s); refusing new connections until some end\n",
                 ec.message().c_str());
  }
  if (spare_fd_ >= 0) {
    ::close(spare_fd_);
    const int fd = ::accept4(turns_[turn].first->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      (void)!::send(fd, busy_answer().data(), busy_answer().size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  spare_fd_ = open_spare();
  auto& pause = *turns_[turn].second;
  pause.expires_after(kOutOfDescriptorsPause);
  pause.async_wait([this, turn](const boost::system::error_code& wait_ec) {
    if (!wait_ec) accept(turn);
  });
}

}  // namespace tarn::backend
