#include "app/sentinel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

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

std::string fresh_identifier() {
  std::random_device random;
  return "dev.tarnmonitor.sentinel-test-" + std::to_string(random()) + std::to_string(random());
}

TEST(InstanceGuard, OnlyOneHolderAndTheSecondHandsOverItsFocusRequest) {
  const std::string id = fresh_identifier();
  GuardBind first = bind_instance_guard(id);
  ASSERT_TRUE(first.listener.valid()) << first.error;
  GuardBind second = bind_instance_guard(id);
  EXPECT_FALSE(second.listener.valid());
  EXPECT_TRUE(second.held_elsewhere);
  EXPECT_TRUE(bind_instance_guard(id + ".other").listener.valid()) << "another identity has its own guard";

  std::atomic<int> focused{0};
  InstanceListener served(std::move(first.listener), [&] { ++focused; });
  served.start();
  EXPECT_EQ(hand_over_focus(id), HandOver::Delivered);
  EXPECT_TRUE(testing::wait_until([&] { return focused == 1; }));
  EXPECT_EQ(guard_exit_status(second, id), 0);
  EXPECT_TRUE(testing::wait_until([&] { return focused == 2; }));
}

TEST(InstanceGuard, NobodyHoldingTheNameMeansNoHandOver) {
  const std::string id = fresh_identifier();
  EXPECT_EQ(hand_over_focus(id), HandOver::NoAnswer);
  GuardBind taken;
  taken.held_elsewhere = true;  // what a start sees when the holder went away meanwhile
  EXPECT_EQ(guard_exit_status(taken, id), 1) << "a start that cannot hand over says so and fails";
  EXPECT_NE(hand_over_failure_text(HandOver::OtherUser, id).find("another user"), std::string::npos);
}

TEST(InstanceGuard, ServesTheGuardAndTheTcpSentinelTogether) {
  const std::string id = fresh_identifier();
  GuardBind guard = bind_instance_guard(id);
  ASSERT_TRUE(guard.listener.valid());
  auto tcp = bind_sentinel(0);
  ASSERT_TRUE(tcp);
  const uint16_t port = backend_supervision::local_port(tcp->get()).value();
  std::vector<core::UniqueFd> doors;
  doors.push_back(std::move(guard.listener));
  doors.push_back(std::move(*tcp));
  std::atomic<int> focused{0};
  InstanceListener served(std::move(doors), [&] { ++focused; });
  served.start();
  send_focus_request(port);
  EXPECT_TRUE(testing::wait_until([&] { return focused == 1; }));
  EXPECT_EQ(hand_over_focus(id), HandOver::Delivered);
  EXPECT_TRUE(testing::wait_until([&] { return focused == 2; }));
}

// With the descriptor table full, accept() fails while the connection stays queued; the
// listener must wait rather than spin on it, and serve the request once descriptors free up.
TEST(InstanceGuard, AFullDescriptorTableDoesNotMakeTheListenerSpin) {
  Served served;
  // The client's socket exists before the table fills; it connects only afterwards, so the
  // listener meets the queued connection with no descriptor left to accept it into.
  core::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(served.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<core::UniqueFd> filler;
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    core::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    filler.push_back(std::move(fd));
  }
  const bool connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  const bool sent = connected && backend_supervision::send_all(client.get(), kFocusMessage);
  std::this_thread::sleep_for(1s);  // a measuring window, not a wait for a condition
  const int failures = served.listener->accept_failures();
  const bool filled = !filler.empty();
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(filled && sent);
  EXPECT_GE(failures, 1) << "the table really was full";
  EXPECT_LE(failures, 30) << "accept retried in a tight loop";
  EXPECT_TRUE(testing::wait_until([&] { return served.focused == 1; }, 5s));
}

}  // namespace
}  // namespace tarn::app
