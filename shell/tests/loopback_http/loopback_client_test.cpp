#include "loopback_http/loopback_client.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fake_backend.hpp"

namespace tarn::loopback_http {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;

TEST(LoopbackClient, SendsOneRequestWithItsHeadersInOrder) {
  FakeBackend backend;
  Request req{"POST", "/limits/x?y=1", {{"X-Tarn-Mode", "live"}, {"Content-Type", "application/json"}}, "{\"a\":1}"};
  const Reply reply = exchange(backend.port(), req, {});
  ASSERT_TRUE(reply.answered()) << reply.error;
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0], "POST /limits/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) +
                                       "\r\nX-Tarn-Mode: live\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
}

// Every framing a server may use, each read to the end without waiting for the peer to close
// when the answer says where it ends.
TEST(LoopbackClient, ReadsEveryFramingOfAnAnswer) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"content length, kept open", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, 200, "{}"},
      {"chunked, kept open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n",
       false, 200, "{\"a\":1}"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n{\"b\":2}", true, 200, "{\"b\":2}"},
      {"a refusal", "HTTP/1.1 409 Conflict\r\nContent-Length: 4\r\n\r\nnope", false, 409, "nope"},
      {"one answer only", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true, 204, ""},
  };
  for (const auto& c : cases) {
    FakeBackend backend({c.bytes, true, c.close_after});
    const Reply reply = exchange(backend.port(), {}, {300ms, 20s});
    EXPECT_TRUE(reply.answered()) << c.name << ": " << reply.error;
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

TEST(LoopbackClient, SomethingThatIsNotAWholeAnswerIsMalformed) {
  const std::string cases[] = {
      "",                                               // closed without a word
      "HTTP/1.1 200 ",                                  // cut short in the status line
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}",  // cut short in the body
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "HTTP/2 200 OK\r\n\r\n",
      "http/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x'),  // over the limit below
  };
  for (const auto& bytes : cases) {
    FakeBackend backend({bytes, true, true});
    Limits limits;
    limits.body_limit = 16;
    const Reply reply = exchange(backend.port(), {}, limits);
    EXPECT_FALSE(reply.answered()) << "'" << bytes << "'";
    EXPECT_TRUE(reply.malformed) << "'" << bytes << "': " << reply.error;
    EXPECT_FALSE(reply.error.empty());
  }
}

TEST(LoopbackClient, NoListenerIsTheSystemsError) {
  testing::RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  const Reply reply = exchange(closed.port(), {}, {});
  EXPECT_FALSE(reply.answered());
  EXPECT_FALSE(reply.malformed);
  EXPECT_EQ(reply.error, std::strerror(ECONNREFUSED));
}

// A peer that stays silent, or answers without saying where the answer ends and never closes,
// is given up at the exchange deadline.
TEST(LoopbackClient, APeerThatNeverFinishesRunsOutOfTime) {
  for (bool answer : {false, true}) {
    FakeBackend backend({"HTTP/1.1 200 OK\r\n\r\n", answer, false});
    const auto start = std::chrono::steady_clock::now();
    const Reply reply = exchange(backend.port(), {}, {300ms, 400ms});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(reply.answered()) << "answer " << answer;
    EXPECT_FALSE(reply.malformed);
    EXPECT_EQ(reply.error, std::strerror(ETIMEDOUT));
    EXPECT_GE(elapsed, 350ms);
  }
}

}  // namespace
}  // namespace tarn::loopback_http
