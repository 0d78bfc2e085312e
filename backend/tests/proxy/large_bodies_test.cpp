// Bodies of megabytes both ways: an answer far larger than memory should hold, to a client
// that reads slowly, and a request body large enough that reading it takes the loop's time.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "fake_host.hpp"
#include "proxy_front.hpp"
#include "raw_upstream.hpp"
#include "test_support.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {
namespace {

using testing::RawUpstream;
using testing::wait_until;

// The proxy holds the provider back instead of reading the answer whole, and still reads the
// usage at its end.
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

// A host whose budget cycle, asked while a request is admitted, is answered only once the
// test lets it: the admission waits there.
class HeldHost final : public ProxyHost {
 public:
  std::shared_ptr<const ProxySettings> settings() override { return inner.settings(); }
  backend::UsageSink& usage_sink() override { return inner.usage_sink(); }
  std::vector<SpendSample> spend_since(std::int64_t since_ms) override { return inner.spend_since(since_ms); }
  void post_feed(FeedEntry entry) override { inner.post_feed(std::move(entry)); }
  void flight_event(FlightEvent e, std::int64_t t, const std::string& status) override { inner.flight_event(e, t, status); }
  std::int64_t budget_cycle_start_ms(std::int64_t now_ms) override {
    std::unique_lock lock(mu);
    if (armed) {
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return inner.budget_cycle_start_ms(now_ms);
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }

  testing::FakeHost inner;
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, released = false;
  int waiting = 0;
};

// The loop that reads a large body goes on serving its other connections while the body is
// read and checked.
TEST(ProxyLargeRequest, ALargeBodyIsCheckedOffTheLoopThatServesThePages) {
  HeldHost host;
  ProxyConfig config;
  config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
  config.upstream_overrides["openai"] = "http://127.0.0.1:1/v1";  // never reached: the test ends first
  auto service = make_proxy_service(host, config);
  ASSERT_TRUE(service->start().ok());
  {
    std::lock_guard lock(host.mu);
    host.armed = true;
  }
  backend::EventServerOptions one_loop;
  one_loop.loop_threads = 1;
  testing::ProxyFront front(
      *service,
      [](backend::RouteTable& routes) {
        routes.get("/ping", [](const backend::Request&, backend::Response& res) { res.set_content("pong", "text/plain"); });
      },
      one_loop);
  std::thread big([&] {
    httplib::Client c("127.0.0.1", front.port());
    c.set_read_timeout(30, 0);
    const std::string body = R"({"model":"gpt-test","messages":[{"role":"user","content":")" + std::string(4u << 20, 'a') + R"("}]})";
    (void)c.Post("/proxy/openai/v1/chat/completions", body, "application/json");
  });
  {
    std::unique_lock lock(host.mu);
    ASSERT_TRUE(host.cv.wait_for(lock, std::chrono::seconds(30), [&] { return host.waiting == 1; }));
  }
  httplib::Client page("127.0.0.1", front.port());
  page.set_read_timeout(5, 0);
  const auto pong = page.Get("/ping");
  EXPECT_TRUE(pong && pong->body == "pong") << "the loop waited for the large body's admission";
  host.release();
  big.join();
  service->stop();
  front.stop();
}

}  // namespace
}  // namespace tarn::proxy
