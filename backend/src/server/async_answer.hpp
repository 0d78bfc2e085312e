#pragma once
// The AnswerWriter an async route answers through: owns its connection until the answer ends
// (or until it is dropped, which closes the connection), and writes on the connection's loop.
#include <cstdint>
#include <exception>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "http/answer_writer.hpp"
#include "server/connection.hpp"

namespace tarn::backend {

class AsyncAnswer final : public AnswerWriter, public std::enable_shared_from_this<AsyncAnswer> {
 public:
  AsyncAnswer(std::shared_ptr<Connection> connection, std::shared_ptr<Exchange> exchange);
  ~AsyncAnswer() override;

  const Request& request() const override { return x_->req; }
  boost::asio::any_io_executor executor() override;
  void write_whole(Response res) override;
  void write_head(Response res, std::string_view first, Done done) override;
  void write_sized_head(Response res, std::uint64_t length, std::string_view first, Done done) override;
  void write_chunk(std::string_view data, Done done) override;
  void end(bool complete) override;
  void on_client_gone(std::function<void()> f) override;
  std::optional<TakenSocket> take_socket() override;

  // A handler's exception: the exception handler's answer, unless an answer has begun.
  void fail(std::exception_ptr e);

 private:
  void send(std::vector<boost::asio::const_buffer> buffers, Done done);
  bool begin(Response res);
  void finished(bool ok);
  void watch();

  std::shared_ptr<Connection> c_;
  std::shared_ptr<Exchange> x_;
  bool ended_ = false;
  bool begun_ = false;
  std::optional<std::uint64_t> left_;  // of a sized answer: body bytes still to come
  std::string head_;
  char size_line_[24];
  std::vector<boost::asio::const_buffer> pending_;
  std::function<void()> gone_;
};

}  // namespace tarn::backend
