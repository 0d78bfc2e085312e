#pragma once
// An answer written later, by code that waits on the network without a thread: a route added
// with HttpRoutes::add_async gets one of these instead of a Response to fill. Every call is
// made on executor() and every callback runs there, so the connection needs no locks.
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <httplib.h>

namespace tarn::backend {

class AnswerWriter {
 public:
  using Done = std::function<void(bool ok)>;
  virtual ~AnswerWriter() = default;

  // The request as read; alive until the answer has ended.
  virtual const httplib::Request& request() const = 0;
  // The connection's executor: its handlers run one at a time, on one thread.
  virtual boost::asio::any_io_executor executor() = 0;

  // A whole answer (status, headers, body as a handler sets them); ends the answer.
  virtual void write_whole(httplib::Response res) = 0;
  // The head of an answer whose body follows in chunks, gathered with the first chunk.
  // `first` must stay valid until `done` runs.
  virtual void write_head(httplib::Response res, std::string_view first, Done done) = 0;
  // One chunk; at most one write is in flight, `data` must stay valid until `done` runs.
  virtual void write_chunk(std::string_view data, Done done) = 0;
  // Ends a chunked answer: complete writes the last chunk and keeps the connection; a cut
  // answer closes it, so the client never takes it for a whole one.
  virtual void end(bool complete) = 0;
  // `f` runs once if the client closes its connection before the answer has ended.
  virtual void on_client_gone(std::function<void()> f) = 0;
};

using AsyncHandler = std::function<void(std::shared_ptr<AnswerWriter>)>;

}  // namespace tarn::backend
