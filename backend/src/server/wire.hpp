#pragma once
// Between Beast's parsed request and the backend's own message types, and the bytes of an
// answer's head: the only place that knows how a request looks on the wire.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.hpp"

namespace tarn::backend::wire {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The request as handlers see it; the body is moved out when `with_body`. nullopt when the
// target is not an origin-form path and query (RFC 9112): an absolute URL, "*", no "/" first.
std::optional<Request> request_of(BeastRequest& msg, const boost::asio::ip::tcp::endpoint& peer, bool with_body);

enum class Framing {
  length,   // Content-Length: the body's size (a HEAD answer says what a GET would send)
  chunked,  // Transfer-Encoding: chunked, the body follows in chunks
};
// The status line and headers of an answer, ending with the blank line. The framing is the
// writer's alone: a Content-Length or Transfer-Encoding a handler set is replaced. Answers
// that never have a body (1xx, 204, 304) carry neither.
// `length` replaces the body's size (an answer whose body is written in pieces).
std::string head_of(const Response& res, Framing framing, std::optional<std::uint64_t> length = std::nullopt);

// The line that opens a chunk of `size` bytes ("1a\r\n") into `out`; its length.
std::size_t chunk_size_line(std::size_t size, char (&out)[24]);
inline constexpr const char kChunkEnd[] = "\r\n";
inline constexpr const char kLastChunk[] = "0\r\n\r\n";

// An answer the server writes by itself, when no handler is involved (a request that could
// not be read, a connection past the limit); the connection closes after it.
std::string bare_answer(int status, const std::string& detail, const char* extra_header = nullptr);

}  // namespace tarn::backend::wire
