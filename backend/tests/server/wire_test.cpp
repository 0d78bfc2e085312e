// The request as handlers see it, from the bytes a client sends, and the head of an answer.
#include "server/wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace tarn::backend {
namespace {

std::optional<Request> read(const std::string& target) {
  wire::BeastRequest msg;
  msg.method_string("GET");
  msg.target(target);
  msg.set("X-Custom", "v");
  return wire::request_of(msg, {boost::asio::ip::make_address("127.0.0.1"), 4242}, true);
}

TEST(Wire, TargetsAreDecodedAsTheClientMeantThem) {
  struct Case {
    const char* target;
    const char* path;
    const char* key;
    const char* value;
  } cases[] = {
      {"/a%2Fb%20c?q=1+2", "/a/b c", "q", "1 2"},
      {"/x?f=a|b{c}^", "/x", "f", "a|b{c}^"},   // left unescaped by browsers and Node
      {"/x?p=100%", "/x", "p", "100%"},          // a lone "%" is a percent sign
      {"/x?k&e=", "/x", "k", ""},
      {"/x?mode=sandbox&mode=live", "/x", "mode", "sandbox"},  // the first value
  };
  for (const Case& c : cases) {
    const auto req = read(c.target);
    ASSERT_TRUE(req) << c.target;
    EXPECT_EQ(req->path, c.path) << c.target;
    EXPECT_EQ(req->target, c.target);
    EXPECT_TRUE(req->has_param(c.key)) << c.target;
    EXPECT_EQ(req->get_param_value(c.key), c.value) << c.target;
    EXPECT_EQ(req->get_header_value("x-CUSTOM"), "v");
    EXPECT_EQ(req->remote_port, 4242);
  }
  for (const char* refused : {"http://elsewhere/x", "*", "x/y"}) EXPECT_FALSE(read(refused)) << refused;
}

TEST(Wire, TheHeadCarriesTheWritersFramingOnly) {
  Response res;
  res.status = 200;
  res.set_content("hello", "text/plain");
  res.set_header("Content-Length", "0");          // a handler's framing never reaches the wire
  res.set_header("Transfer-Encoding", "chunked");
  res.set_header("X-Injected", "a\r\nSet-Cookie: b");  // dropped: it would add a header
  res.set_header("Bad Name", "v");
  const std::string whole = wire::head_of(res, wire::Framing::length);
  EXPECT_EQ(whole, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(wire::head_of(res, wire::Framing::chunked),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");

  Response empty;
  empty.status = 204;
  EXPECT_EQ(wire::head_of(empty, wire::Framing::length), "HTTP/1.1 204 No Content\r\n\r\n");
  Response overloaded;  // a provider's own status, unknown to the table of reasons
  overloaded.status = 529;
  EXPECT_EQ(wire::head_of(overloaded, wire::Framing::length), "HTTP/1.1 529 \r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace tarn::backend
