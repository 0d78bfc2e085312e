// A save killed at any moment must leave the old or the new document, never a truncated one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "json/json.hpp"
#include "provider_limits/atomic_write.hpp"
#include "provider_limits/provider_state.hpp"
#include "temp_dir.hpp"

namespace tarn::provider_limits {
namespace {

// Large enough that a write takes several system calls; the filler is tied to the sequence
// number so that a document mixing two saves is detected.
json::Value document(std::uint64_t seq) {
  json::Value doc = json::Object{};
  doc["seq"] = seq;
  doc["filler"] = std::string(256 * 1024, static_cast<char>('a' + seq % 26));
  doc["limits"] = json::Object{{"daily", 5}};
  return doc;
}

[[noreturn]] void save_forever(const std::filesystem::path& dir, int ready_fd) {
  ProviderStateEnv env;
  env.data_dir = [dir]() -> Result<std::filesystem::path> { return dir; };
  env.api_base = []() -> Result<std::string> { return fail("no backend in this test"); };
  env.local_token = [] { return std::string("t"); };
  const char byte = 1;
  for (std::uint64_t seq = 1;; ++seq) {
    // Same policy every time: planned as a plain write.
    if (!save_provider_state(env, "live", document(seq), std::nullopt).ok()) ::_exit(3);
    if (seq == 1 && ::write(ready_fd, &byte, 1) != 1) ::_exit(4);
  }
}

TEST(CrashSafety, KilledSaveLeavesAWholeDocument) {
  testing::TempDir dir;
  const auto path = dir.path() / "provider_state_live.json";
  std::mt19937 random(20261221);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  constexpr int kIterations = 25;
  ASSERT_TRUE(write_atomic(path, document(0)).ok());  // the policy every later save keeps
  std::uint64_t last_seen = 0;
  for (int i = 0; i < kIterations; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      save_forever(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    char byte = 0;
    // The first save of this child is complete once the byte arrives (or the child died).
    ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "child failed before its first save";
    ::close(fds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << status;

    auto parsed = json::parse(testing::read_file(path));
    ASSERT_TRUE(parsed.ok()) << "iteration " << i << ": " << parsed.error();
    const std::uint64_t seq = (*parsed)["seq"].get<std::uint64_t>();
    ASSERT_TRUE(json::equal(*parsed, document(seq))) << "iteration " << i << " seq " << seq;
    last_seen = seq;
  }
  EXPECT_GE(last_seen, 1u);
}

}  // namespace
}  // namespace tarn::provider_limits
