// Seeded mutations of well-formed requests sent raw to the real binary: every answer is a
// well-formed HTTP response whose error body is JSON with a "detail", nothing hangs, and the
// service keeps answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_process.hpp"

namespace tarn::backend::testing {
namespace {

using nlohmann::json;

std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string kPieces[] = {"\r\n", ":", " ", "\0", "{", "}", "\"", "%", "%00", "\xff", "999999999999",
                                        "Content-Length: 5\r\n", "Transfer-Encoding: chunked\r\n", "../", "?", "&"};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const std::size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = static_cast<char>(rng() % 256); break;
      case 1: s.erase(at, 1 + rng() % 8); break;
      case 2: s.insert(at, kPieces[rng() % std::size(kPieces)]); break;
      default: s.insert(at, std::string(1 + rng() % 3, s[at])); break;
    }
  }
  return s;
}

// One complete answer (head plus Content-Length bytes), or what came before the peer closed
// or the deadline passed.
std::string exchange_one(int port, const std::string& request, std::chrono::milliseconds deadline, bool* closed) {
  *closed = false;
  std::string out;
  const int s = connect_loopback(port);
  if (s < 0) return out;
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto cl = out.find("Content-Length: ");
      const std::size_t want = cl != std::string::npos && cl < head_end ? std::stoul(out.substr(cl + 16)) : 0;
      if (out.size() >= head_end + 4 + want) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{s, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  return out;
}

TEST(HttpFuzz, MutatedRequestsGetWellFormedAnswers) {
  TempDir dir;
  auto b = BackendProcess::start(dir.db(), with_token());
  ASSERT_TRUE(b);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b->port()) + "\r\n";
  const std::string token = "X-Tarn-Local-Token: " + kToken + "\r\n";
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host + token + "X-Tarn-Mode: live\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::vector<std::string> seeds = {
      "GET /stats?source=live HTTP/1.1\r\n" + host + token + "Connection: close\r\n\r\n",
      "GET /replay/recent?count=5 HTTP/1.1\r\n" + host + token + "Connection: close\r\n\r\n",
      post("/settings", R"({"budget_limit":10,"expected_limits_revision":0,"enforced_limits_v1":{"providers":{"openai":{"rpm":{"enabled":true,"limit":5}}}}})"),
      post("/limits/validate-provider-state", R"({"before":null,"next":{"limits":{"a":{"limit":1}}}})"),
      post("/security/pin/verify", R"({"pin":"1234"})"),
      post("/credit-grants", R"({"provider":"openai","amount_usd":3})"),
  };
  // Eight connections at a time, each thread with its own seeded generator.
  constexpr int kThreads = 8, kPerThread = 60;
  std::atomic<int> answered{0}, waiting{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(4242 + t);
      for (int i = 0; i < kPerThread; ++i) {
        const std::string request = mutate(seeds[rng() % seeds.size()], rng);
        bool closed = false;
        const std::string response = exchange_one(b->port(), request, std::chrono::milliseconds(400), &closed);
        if (response.empty()) {
          // Either closed without an answer (unparseable beyond repair) or waiting for a body
          // the head promised: both are fine as long as nothing half-answered.
          if (!closed) ++waiting;
          continue;
        }
        ++answered;
        EXPECT_EQ(response.rfind("HTTP/1.1 ", 0), 0u) << response.substr(0, 80);
        const int status = std::atoi(response.substr(9, 3).c_str());
        const auto head_end = response.find("\r\n\r\n");
        EXPECT_NE(head_end, std::string::npos) << response;
        if (status >= 400 && head_end != std::string::npos) {
          const json body = json::parse(response.substr(head_end + 4), nullptr, false);
          EXPECT_TRUE(body.is_object() && body.contains("detail")) << status << " " << response;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::printf("%d of %d mutated requests answered, %d left waiting for a promised body\n", answered.load(),
              kThreads * kPerThread, waiting.load());
  EXPECT_GT(answered.load(), kThreads * kPerThread / 2);
  // A connection that never completes its request is closed by the server on its own.
  bool closed = false;
  raw_exchange(b->port(), "POST /settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b->port()) +
                              "\r\nContent-Length: 10\r\n\r\n{", std::chrono::seconds(15), &closed);
  EXPECT_TRUE(closed);
  auto c = b->client();
  EXPECT_EQ(c.Get("/health")->status, 200);
}

}  // namespace
}  // namespace tarn::backend::testing
