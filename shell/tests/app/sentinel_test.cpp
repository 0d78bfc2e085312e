#include "app/sentinel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include "backend_supervision/socket_util.hpp"
#include "launch_fixture.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

TEST(Sentinel, FocusRequestPrefixRules) {
  struct Case {
    std::string received;
    bool focus;
  };
  const Case cases[] = {
      {"TARN_FOCUS_PRIMARY\n", true},
      {"TARN_FOCUS", true},
      {"TARN_FOCU", false},
      {"xyzTARN_FOCUS_PRIMARY\n", true},
      {"xyzTARN_FOCUS", false},
      {"TARN_FOCUS_PRIMARY", true},  // starts with the 10-byte prefix
      {std::string(45, 'x') + "TARN_FOCUS_PRIMARY\n", true},   // ends at byte 64
      {std::string(46, 'x') + "TARN_FOCUS_PRIMARY\n", false},  // crosses byte 64
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_focus_request(c.received), c.focus) << c.received;
}

struct Served {
  explicit Served(std::chrono::milliseconds read_timeout = 400ms) {
    auto bound = bind_sentinel(0);
    EXPECT_TRUE(bound);
    port = backend_supervision::local_port(bound->get()).value();
    listener = std::make_unique<InstanceListener>(std::move(*bound), [this] { ++focused; }, read_timeout);
    listener->start();
  }
  uint16_t port = 0;
  std::atomic<int> focused{0};
  std::unique_ptr<InstanceListener> listener;
};

TEST(Sentinel, SecondInstanceMessageReachesTheListener) {
  Served served;
  send_focus_request(served.port);
  EXPECT_TRUE(testing::wait_until([&] { return served.focused == 1; }));
  auto taken = bind_sentinel(served.port);
  EXPECT_FALSE(taken) << "a second instance cannot bind the sentinel port";
}

TEST(Sentinel, SilentClientIsDroppedAndTheNextOneServed) {
  Served served;
  auto silent = backend_supervision::connect_loopback(served.port, 600ms);
  ASSERT_TRUE(silent);
  send_focus_request(served.port);  // waits in the accept queue behind the silent client
  EXPECT_TRUE(testing::wait_until([&] { return served.focused == 1; }, 5s));
  char byte;
  EXPECT_EQ(::recv(silent->get(), &byte, 1, 0), 0) << "the listener closed the silent connection";
}

}  // namespace
}  // namespace tarn::app
