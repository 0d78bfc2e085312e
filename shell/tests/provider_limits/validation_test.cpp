#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "fake_backend.hpp"
#include "json/json.hpp"
#include "provider_limits/validation.hpp"
#include "json_literal.hpp"

namespace tarn::provider_limits {
namespace {

using testing::FakeBackend;

using testing::J;

TEST(ValidationRequest, SendsTheExactRequest) {
  FakeBackend backend;
  auto r = validate(backend.port(), "sandbox", "tok123", J(R"({"limits": {"daily": 5}, "theme": "x"})"),
                    J(R"({"limits": {"daily": 7.5}, "projects": {"a": {"limit": 1, "name": "n"}}})"));
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string body = R"({"before":{"limits":{"daily":5}},"next":{"limits":{"daily":7.5},"projects":{"a":{"limit":1}}}})";
  const std::string expected = "POST /limits/validate-provider-state HTTP/1.1\r\n"
                               "Host: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n"
                               "X-Tarn-Mode: sandbox\r\n"
                               "X-Tarn-Local-Token: tok123\r\n"
                               "Content-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n"
                               "Connection: close\r\n"
                               "\r\n" + body;
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0], expected);
}

// Only a whole 200 answer approves; a garbled or cut-short answer is a refusal like any other
// status, whether the backend closes after it or not.
TEST(ValidationRequest, OnlyAWhole200AnswerApproves) {
  struct Case {
    std::string response;
    bool close_after;
    bool approved;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false, true},
      {"HTTP/1.0 200 OK\r\n\r\n", true, true},
      {"HTTP/1.1 200 ", true, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{}", true, false},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, false},
      {"HTTP/1.1 200", true, false},
      {"HTTP/1.1 2000 OK\r\n\r\n", true, false},
      {"HTTP/2 200 OK\r\n\r\n", true, false},
      {"http/1.1 200 OK\r\n\r\n", true, false},
      {"HTTP/1.1 409 Conflict\r\n\r\nHTTP/1.1 200 OK", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    FakeBackend backend({c.response, true, c.close_after});
    auto r = validate(backend.port(), "live", "t", J("{}"), J(R"({"limits": 1})"));
    EXPECT_EQ(r.ok(), c.approved) << "'" << c.response << "'";
    if (!c.approved) {
      EXPECT_EQ(r.error(), kValidationRefused) << "'" << c.response << "'";
    }
    EXPECT_EQ(backend.requests().size(), 1u);
  }
}

TEST(ValidationRequest, NonUtf8AnswerIsAnErrorNotAnApproval) {
  FakeBackend backend({"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", true, true});
  auto r = validate(backend.port(), "live", "t", J("{}"), J(R"({"limits": 1})"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), kValidationRefused);
}

TEST(ValidationRequest, UnchangedPolicyNeedsNoBackend) {
  FakeBackend backend;
  EXPECT_TRUE(validate(backend.port(), "no such mode", "t", J(R"({"limits": 1, "a": 1})"),
                       J(R"({"limits": 1, "a": 2})")).ok());
  EXPECT_TRUE(backend.requests().empty());
}

TEST(ValidationRequest, ChangedPolicyNeedsAnExactMode) {
  FakeBackend backend;
  for (const char* mode : {"Live", " live", "demo", ""}) {
    auto r = validate(backend.port(), mode, "t", J("{}"), J(R"({"limits": 1})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kInvalidSettingsMode);
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST(ValidationRequest, NoListenerIsTheSystemsError) {
  testing::RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  auto r = validate(closed.port(), "live", "t", J("{}"), J(R"({"limits": 1})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::strerror(ECONNREFUSED));
}

// A peer that stays silent, or answers without saying where the answer ends and never closes,
// is judged only when the exchange times out (about 3 seconds).
TEST(ValidationRequest, PeerThatNeverClosesTimesOut) {
  for (bool answer : {false, true}) {
    FakeBackend backend({"HTTP/1.1 200 OK\r\n\r\n", answer, false});
    auto start = std::chrono::steady_clock::now();
    auto r = validate(backend.port(), "live", "t", J("{}"), J(R"({"limits": 1})"));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << "answer " << answer;
    EXPECT_EQ(r.error(), std::strerror(ETIMEDOUT));
    EXPECT_GE(elapsed, kValidationIoTimeout - std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
  }
}

}  // namespace
}  // namespace tarn::provider_limits
