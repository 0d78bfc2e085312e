/*
 * Covers the process-wide basics: how an identifier becomes a hash, a port and an isolated
 * variant, how a guarded value remembers that a holder failed, and how one-time values behave when
 * threads race for them. The API base test builds on the guard, since a poisoned lock must surface
 * there as an error text.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "core/identity.hpp"
#include "core/managed_state.hpp"
#include "core/process_values.hpp"

namespace tarn::core {
namespace {

TEST(Identity, Fnv1a64MatchesPublishedVectors) {
  // The empty input returns the starting value of the hash, as no byte has been mixed in.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(Identity, SingleInstancePortFollowsTheIdentifier) {
  const std::string prod = "dev.tarnmonitor.desktop";
  // The production identifier has its own port outside the shared range. The others fit 45800 plus
  // the hash modulo 200: the empty string hashes to 14695981039346656037, whose remainder 37 gives
  // 45837.
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"", 45837},
      {prod, 45777},
      {"a", 45996},
      {"dev.example.test", 45898},
      {"dev.tarnmonitor.desktop.e2e", 45831},
  };
  for (const auto& [id, port] : cases) EXPECT_EQ(single_instance_port(id, prod), port) << id;
  for (int i = 0; i < 500; ++i) {
    auto port = single_instance_port("id." + std::to_string(i), prod);
    EXPECT_GE(port, 45800);
    EXPECT_LE(port, 45999);
  }
}

TEST(Identity, AnIsolatedNameGivesItsOwnIdentifierAndBadNamesAreRefused) {
  const std::string prod = "dev.tarnmonitor.desktop";
  // Null and empty both mean that no isolation was asked for, so the identifier stays as it is.
  EXPECT_EQ(effective_identifier(prod, nullptr).value(), prod);
  EXPECT_EQ(effective_identifier(prod, "").value(), prod);
  EXPECT_EQ(effective_identifier(prod, "gui-4711").value(), prod + ".isolated.gui-4711");
  // Forty characters is the longest accepted name; the last entry of the list below is over that
  // limit.
  EXPECT_EQ(effective_identifier(prod, std::string(40, 'a').c_str()).value(), prod + ".isolated." + std::string(40, 'a'));
  // Slashes and dots could lead out of the data folder, as the identifier is used as a folder
  // name. Even a trailing line feed is refused.
  for (const char* bad : {"../etc", "a/b", "Upper", "with space", "x\n", "41-chars-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    auto r = effective_identifier(prod, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("TARN_ISOLATED_IDENTITY"), std::string::npos);
  }
}

TEST(Guarded, AHolderThatThrowsPoisonsTheLockButKeepsTheContent) {
  Guarded<int> g(1);
  {
    // The inner scope releases the lock before the next lock() call, which would otherwise wait on
    // its own thread.
    auto held = g.lock();
    EXPECT_FALSE(held.poisoned());
    *held = 2;
  }
  EXPECT_FALSE(g.lock().poisoned());
  // The exception leaves the scope while held is alive, so its destructor runs during unwinding
  // and marks the lock. The value 3 written before the throw stays readable.
  EXPECT_THROW(
      {
        auto held = g.lock();
        *held = 3;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  auto held = g.lock();
  EXPECT_TRUE(held.poisoned());
  EXPECT_EQ(*held, 3);
}

TEST(Guarded, AnExceptionCaughtInsideTheScopeDoesNotPoison) {
  Guarded<int> g;
  {
    auto held = g.lock();
    // The exception is caught before held is destroyed, so the release is an ordinary one and the
    // lock stays healthy.
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(g.lock().poisoned());
}

TEST(ApiBase, UnavailablePublishedAndPoisoned) {
  ApiBaseState state;
  EXPECT_EQ(stored_api_base(state).error(), "Desktop API base is unavailable.");
  publish_api_base(state, 8123);
  EXPECT_EQ(stored_api_base(state).value(), "http://127.0.0.1:8123");
  // Poisons the lock on purpose. The address published earlier is still inside, but
  // stored_api_base must report the failure and not return it.
  try {
    auto held = state.base.lock();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(stored_api_base(state).error(), "api base mutex poisoned");
}

TEST(ProcessValues, ZeroPointIsSetOnceUnderConcurrentFirstUse) {
  OnceInstant t0;
  std::vector<OnceInstant::Clock::time_point> seen(8);
  std::vector<std::thread> threads;
  // The index is captured by copy because the loop goes on changing it. Each thread writes only
  // its own slot, so the vector needs no lock.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = t0.get_or_init(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(t0.get_or_init(), seen[0]);
}

TEST(ProcessValues, OnedirFailureIsSeenByExactlyOneExchange) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // exchange returns the previous value in one atomic step, so only the first thread sees
      // false. The flag is global, so the test needs it to be unset at the start, and it stays
      // true afterwards.
      if (!ONEDIR_SIDECAR_FAILED.exchange(true)) winners++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(SHUTTING_DOWN.load());
}

}  // namespace
}  // namespace tarn::core
