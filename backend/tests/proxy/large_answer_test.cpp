// A provider's answer far larger than memory should hold, to a client that reads slowly: the
// proxy holds the provider back instead of reading the answer whole, and still reads the usage
// at its end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "fake_host.hpp"
#include "proxy_front.hpp"
#include "raw_upstream.hpp"
#include "test_support.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {
namespace {

using testing::RawUpstream;
using testing::wait_until;

TEST(ProxyLargeAnswer, AnUnreadAnswerHoldsTheProviderBackAndItsUsageIsStillRead) {
  constexpr std::size_t kContent = 96u << 20;
  const std::string open = R"({"id":"x","model":"gpt-test","choices":[{"message":{"content":")";
  const std::string close = R"("}}],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})";
  const std::size_t total = open.size() + kContent + close.size();
  std::atomic<std::size_t> sent{0};
  RawUpstream upstream([&](int fd) {
    RawUpstream::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(total) + "\r\n\r\n" + open);
    const std::string block(1u << 16, 'a');
    for (std::size_t done = 0; done < kContent; done += block.size()) {
      RawUpstream::send_all(fd, block);
      sent += block.size();
    }
    RawUpstream::send_all(fd, close);
  });
  testing::FakeHost host;
  ProxyConfig config;
  config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
  config.upstream_overrides["openai"] = upstream.base() + "/v1";
  auto service = make_proxy_service(host, config);
  ASSERT_TRUE(service->start().ok());
  testing::ProxyFront front(*service);

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 64 * 1024;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(front.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string body = R"({"model":"gpt-test","messages":[]})";
  const std::string request = "POST /proxy/openai/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(client, request.data(), request.size(), MSG_NOSIGNAL);

  // While the client reads nothing, the provider gets as far as the buffers between them let
  // it, and stops there.
  std::size_t seen = 0;
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        if (sent.load() != seen) {
          seen = sent.load();
          changed = std::chrono::steady_clock::now();
        }
        return seen > 0 && std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(500);
      },
      std::chrono::seconds(60)));
  EXPECT_LT(sent.load(), std::size_t{24} << 20) << "the proxy read the answer ahead of its client";

  std::size_t received = 0;
  std::string tail;
  char buf[1 << 16];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) {
    received += static_cast<std::size_t>(n);
    tail.append(buf, static_cast<std::size_t>(n));
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  }
  ::close(client);
  EXPECT_GT(received, total);  // the head and the whole body
  EXPECT_NE(tail.find(R"("completion_tokens":7)"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return !host.rows().empty(); }));
  const auto row = host.rows().back();
  EXPECT_EQ(row.status, 200);
  EXPECT_EQ(row.input_tokens, 5);
  EXPECT_EQ(row.output_tokens, 7);
  EXPECT_FALSE(row.cost_estimated);
  service->stop();
  front.stop();
}

}  // namespace
}  // namespace tarn::proxy
