#pragma once
// An answer written later, by code that waits on the network without holding a thread: a route
// added with RouteTable::add_async gets one of these instead of a Response to fill. Every call
// is made on executor() and every callback runs there, so the connection needs no locks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/message.hpp"

namespace tarn::backend {

class AnswerWriter {
 public:
  using Done = std::function<void(bool ok)>;
  virtual ~AnswerWriter() = default;

  // The request as read; alive until the answer has ended.
  virtual const Request& request() const = 0;
  // The connection's executor: its handlers run one at a time, on one thread.
  virtual boost::asio::any_io_executor executor() = 0;

  // A whole answer (status, headers, body as a handler sets them); ends the answer.
  virtual void write_whole(Response res) = 0;
  // The head of an answer whose body follows in chunks, gathered with the first chunk.
  // `first` must stay valid until `done` runs.
  virtual void write_head(Response res, std::string_view first, Done done) = 0;
  // The same for a body of a known `length` (sent with Content-Length, its pieces unframed).
  virtual void write_sized_head(Response res, std::uint64_t length, std::string_view first, Done done) = 0;
  // One piece of the body; at most one write is in flight, `data` must stay valid until
  // `done` runs. A sized answer refuses pieces past its length.
  virtual void write_chunk(std::string_view data, Done done) = 0;
  // Ends a body written in pieces: complete keeps the connection (a chunked answer gets its
  // last chunk; a sized one must have had all its bytes); a cut answer closes it, so the
  // client never takes it for a whole one.
  virtual void end(bool complete) = 0;
  // `f` runs once if the client closes its connection before the answer has ended.
  virtual void on_client_gone(std::function<void()> f) = 0;

  // For a protocol upgrade (a WebSocket, say): hands the connection's socket over, with any
  // bytes already read past the request's head; the server forgets the connection and never
  // writes to it again. Empty when an answer has already begun.
  struct TakenSocket {
    boost::asio::ip::tcp::socket socket;
    std::string already_read;
  };
  virtual std::optional<TakenSocket> take_socket() = 0;
};

using AsyncHandler = std::function<void(std::shared_ptr<AnswerWriter>)>;

}  // namespace tarn::backend
