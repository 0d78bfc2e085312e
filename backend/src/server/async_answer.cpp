#include "server/async_answer.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "server/wire.hpp"

namespace tarn::backend {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

AsyncAnswer::AsyncAnswer(std::shared_ptr<Connection> connection, std::shared_ptr<Exchange> exchange)
    : c_(std::move(connection)), x_(std::move(exchange)) {
  c_->state_.answer_began();
}

AsyncAnswer::~AsyncAnswer() {
  if (!ended_) c_->close();
  c_->state_.answer_ended();
}

net::any_io_executor AsyncAnswer::executor() { return c_->socket_.get_executor(); }

void AsyncAnswer::fail(std::exception_ptr e) {
  if (begun_ || ended_) return;
  Response broken;
  c_->state_.routes.fail(x_->req, broken, e);
  write_whole(std::move(broken));
}

void AsyncAnswer::write_whole(Response res) {
  if (!begin(std::move(res))) return;
  head_ = wire::head_of(x_->res, wire::Framing::length);
  std::vector<net::const_buffer> out{net::buffer(head_)};
  if (x_->req.method != "HEAD" && !x_->res.body.empty()) out.push_back(net::buffer(x_->res.body));
  send(std::move(out), [self = shared_from_this()](bool ok) { self->finished(ok); });
}

bool AsyncAnswer::begin(Response res) {
  if (begun_ || ended_) return false;
  begun_ = true;
  x_->res = std::move(res);
  x_->close = c_->state_.routes.finish(x_->req, x_->res, x_->close);
  return true;
}

void AsyncAnswer::write_sized_head(Response res, std::uint64_t length, std::string_view first, Done done) {
  if (first.size() > length || !begin(std::move(res)))
    return net::post(executor(), [done = std::move(done)] { done(false); });
  head_ = wire::head_of(x_->res, wire::Framing::length, length);
  left_ = length - first.size();
  if (x_->req.method == "HEAD") left_ = 0;
  if (first.empty() || x_->req.method == "HEAD") return send({net::buffer(head_)}, std::move(done));
  send({net::buffer(head_), net::buffer(first)}, std::move(done));
}

void AsyncAnswer::write_head(Response res, std::string_view first, Done done) {
  if (!begin(std::move(res))) return net::post(executor(), [done = std::move(done)] { done(false); });
  head_ = wire::head_of(x_->res, wire::Framing::chunked);
  if (first.empty()) return send({net::buffer(head_)}, std::move(done));
  const std::size_t n = wire::chunk_size_line(first.size(), size_line_);
  send({net::buffer(head_), net::buffer(size_line_, n), net::buffer(first), net::buffer(wire::kChunkEnd, 2)},
       std::move(done));
}

void AsyncAnswer::write_chunk(std::string_view data, Done done) {
  if (data.empty() || ended_ || (left_ && data.size() > *left_)) {
    const bool ok = !ended_ && data.empty();
    return net::post(executor(), [done = std::move(done), ok] { done(ok); });
  }
  if (left_) {
    *left_ -= data.size();
    return send({net::buffer(data)}, std::move(done));
  }
  const std::size_t n = wire::chunk_size_line(data.size(), size_line_);
  send({net::buffer(size_line_, n), net::buffer(data), net::buffer(wire::kChunkEnd, 2)}, std::move(done));
}

void AsyncAnswer::end(bool complete) {
  if (ended_) return;
  if (!complete || !begun_ || (left_ && *left_ > 0)) {
    ended_ = true;
    gone_ = nullptr;
    c_->close();
    return;
  }
  if (left_) return finished(true);
  send({net::buffer(wire::kLastChunk, 5)}, [self = shared_from_this()](bool ok) { self->finished(ok); });
}

void AsyncAnswer::on_client_gone(std::function<void()> f) {
  gone_ = std::move(f);
  watch();
}

std::optional<AnswerWriter::TakenSocket> AsyncAnswer::take_socket() {
  if (begun_ || ended_) return std::nullopt;
  ended_ = true;
  gone_ = nullptr;
  c_->taken_ = true;
  const auto data = c_->buffer_.data();
  c_->timer_.cancel();
  TakenSocket taken{std::move(c_->socket_),
                    std::string(static_cast<const char*>(data.data()), data.size())};
  c_->buffer_.consume(c_->buffer_.size());
  return taken;
}

void AsyncAnswer::send(std::vector<net::const_buffer> buffers, Done done) {
  c_->expire_after(c_->state_.options.write_deadline);
  pending_ = std::move(buffers);
  net::async_write(c_->socket_, pending_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec, std::size_t) {
    // Between two writes the answer may wait long for the provider: no deadline runs then.
    self->c_->no_deadline();
    done(!ec);
  });
}

void AsyncAnswer::finished(bool ok) {
  if (ended_) return;
  ended_ = true;
  gone_ = nullptr;
  c_->answered(ok, x_->close);
}

// A closed client shows as a readable socket with nothing to read; bytes of a next request end
// the watch (they wait in the kernel for the next read).
void AsyncAnswer::watch() {
  c_->socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (self->ended_ || !self->gone_) return;
    if (!ec) {
      char byte;
      const ssize_t n = ::recv(self->c_->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch();
    }
    auto f = std::move(self->gone_);
    self->gone_ = nullptr;
    f();
  });
}

}  // namespace tarn::backend
