#include "backend_supervision/health.hpp"

#include <gtest/gtest.h>

#include "fake_backend.hpp"

namespace tarn::backend_supervision {
namespace {

TEST(Health, ReadsTheOwnerFromEveryFramingOfTheAnswer) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> owner;
  };
  const std::string body = R"({"instance":{"owner_pid":4242}})";
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 4242},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + body.substr(0, 5) + "\r\n1a\r\n" +
                      body.substr(5) + "\r\n0\r\n\r\n",
       4242},
      {"any status", "HTTP/1.1 503 Busy\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 4242},
      {"no owner", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", std::nullopt},
      {"not JSON", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", std::nullopt},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\"\xff\"", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::FakeBackend backend({c.bytes, true, false});
    auto json = backend_health_json(backend.port());
    EXPECT_EQ(json ? health_owner_pid(*json) : std::nullopt, c.owner) << c.name;
  }
}

}  // namespace
}  // namespace tarn::backend_supervision
