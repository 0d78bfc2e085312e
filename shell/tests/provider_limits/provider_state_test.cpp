#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_backend.hpp"
#include "json/json.hpp"
#include "provider_limits/atomic_write.hpp"
#include "provider_limits/planner.hpp"
#include "provider_limits/policy.hpp"
#include "provider_limits/provider_state.hpp"
#include "provider_limits/validation.hpp"
#include "temp_dir.hpp"
#include "json_literal.hpp"

namespace tarn::provider_limits {
namespace {

using testing::FakeBackend;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::J;

class ProviderStateTest : public ::testing::Test {
 protected:
  ProviderStateTest() {
    env_.data_dir = [this]() -> Result<std::filesystem::path> { return dir_.path(); };
    env_.api_base = [this]() -> Result<std::string> {
      if (api_base_.empty()) return fail("Desktop API base is unavailable.");
      return api_base_;
    };
    env_.local_token = [] { return std::string("tok"); };
    env_.write_lock = &lock_;
  }
  std::filesystem::path file(const char* mode) const {
    return dir_.path() / ("provider_state_" + std::string(mode) + ".json");
  }
  void use_backend(const FakeBackend& backend, const char* host = "127.0.0.1") {
    api_base_ = "http://" + std::string(host) + ":" + std::to_string(backend.port());
  }
  Result<std::string> save(const char* mode, const json::Value& state, std::optional<std::string> base) {
    return save_provider_state(env_, mode, state, base);
  }

  TempDir dir_;
  std::string api_base_;
  prefs::BreakableLock lock_;
  ProviderStateEnv env_;
};

TEST_F(ProviderStateTest, LoadsByNormalisedMode) {
  auto empty = load_provider_state_with_revision(env_.data_dir, "live");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(json::write_compact(*empty),
            R"({"policy_revision":")" + policy_revision(json::Value(nullptr)) + R"(","state":null})");

  write_file(file("showcase"), R"({"limits": {"daily": 5}, "b": 1})");
  auto loaded = load_provider_state_internal(env_.data_dir, " Showcase ");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(json::write_compact(**loaded), R"({"b":1,"limits":{"daily":5}})");
  auto with_revision = load_provider_state_with_revision(env_.data_dir, "SHOWCASE");
  ASSERT_TRUE(with_revision.ok());
  EXPECT_EQ((*with_revision)["policy_revision"], policy_revision(**loaded));

  EXPECT_TRUE(load_provider_state_internal(env_.data_dir, "demo")->value_or(nullptr).is_null());  // "live"
  write_file(file("live"), "");
  EXPECT_FALSE(load_provider_state_internal(env_.data_dir, "live").ok());
}

TEST_F(ProviderStateTest, FirstSaveWithoutPolicyNeedsNoBackend) {
  auto r = save("live", J(R"({"theme": "dark", "a": [1, 2.0]})"), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, policy_revision(json::Value(nullptr)));
  EXPECT_EQ(read_file(file("live")), "{\n  \"a\": [\n    1,\n    2.0\n  ],\n  \"theme\": \"dark\"\n}");
  EXPECT_FALSE(std::filesystem::exists(pending_path_for(file("live"))));
}

TEST_F(ProviderStateTest, ApprovedPolicyChangeIsWritten) {
  FakeBackend backend;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    use_backend(backend, host);
    const json::Value current = load_provider_state_internal(env_.data_dir, "sandbox")->value_or(nullptr);
    const json::Value next = J(std::string(host) == "localhost" ? R"({"limits": 2})" : R"({"limits": 1})");
    auto r = save("sandbox", next, policy_revision(current));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, policy_revision(next));
    EXPECT_TRUE(json::equal(load_provider_state_internal(env_.data_dir, "sandbox")->value(), next));
  }
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_NE(backend.requests()[1].find("X-Tarn-Mode: sandbox\r\n"), std::string::npos);
  EXPECT_NE(backend.requests()[1].find(R"({"before":{"limits":1},"next":{"limits":2}})"), std::string::npos);
}

TEST_F(ProviderStateTest, RefusalsLeaveTheFileUnchanged) {
  FakeBackend refusing({"HTTP/1.1 204 No Content\r\n\r\n", true, true});
  const std::string stored = "{\"limits\": {\"daily\": 5}}\n";
  const json::Value change = J(R"({"limits": {"daily": 7}})");
  const std::string rc = policy_revision(J(stored.c_str()));
  const std::string refusing_base = "http://127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    const char* name;
    std::string mode;
    std::string api_base;
    std::optional<std::string> base;
    std::string error;
  };
  const Case cases[] = {
      {"trimmed mode", " Showcase ", refusing_base, rc, kInvalidProviderSettingsMode},
      {"upper-case mode", "Live", refusing_base, rc, kInvalidProviderSettingsMode},
      {"no base revision", "live", refusing_base, std::nullopt, kConflictMessage},
      // The page shows this text as it stands.
      {"stale base", "live", refusing_base, "ffffffffffffffff",
       "Limits changed in another Tarn window. Nothing was saved natively; reopen this window to review the current "
       "limits."},
      {"no API base yet", "live", "", rc, "Desktop API base is unavailable."},
      {"API base without port", "live", "http://127.0.0.1", rc, kValidationUrlUnavailable},
      {"remote backend", "live", "http://192.168.1.20:8123", rc, kValidationRequiresLocalBackend},
      {"backend refuses", "live", refusing_base, rc, kValidationRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file("live"), stored);
    api_base_ = c.api_base;
    auto r = save_provider_state(env_, c.mode, change, c.base);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(file("live")), stored);
    EXPECT_FALSE(std::filesystem::exists(pending_path_for(file("live"))));
  }
  EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST_F(ProviderStateTest, UnreadableCurrentDocumentIsReported) {
  std::filesystem::create_directory(file("live"));
  auto r = save("live", J("{}"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::strerror(EISDIR));
  write_file(file("sandbox"), "{\"a\": 1} x");
  r = save("sandbox", J("{}"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(file("sandbox")), "{\"a\": 1} x");
}

TEST_F(ProviderStateTest, StalePageSaveKeepsStoredPolicyAndAnswersItsOwnRevision) {
  write_file(file("live"), R"({"limits": {"daily": 9}, "projects": {"a": {"limit": 1, "name": "A"}}})");
  const json::Value page = J(R"({"limits": {"daily": 5}, "projects": {"a": {"limit": 2, "name": "A2"}}})");
  auto r = save("live", page, policy_revision(page));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, policy_revision(page));
  EXPECT_EQ(json::write_compact(load_provider_state_internal(env_.data_dir, "live")->value()),
            R"({"limits":{"daily":9},"projects":{"a":{"limit":1,"name":"A2"}}})");
  // The page's next policy change from that revision is a conflict, not an overwrite.
  auto again = save("live", J(R"({"limits": {"daily": 6}})"), *r);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kConflictMessage);
}

TEST_F(ProviderStateTest, BrokenWriterLockRefusesEverySave) {
  EXPECT_THROW(lock_.run("x", []() -> Result<void> { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  for (const char* mode : {"live", "no such mode"}) {  // the lock is checked first
    auto r = save(mode, J("{}"), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kWriterLockUnavailable);
  }
  EXPECT_FALSE(std::filesystem::exists(file("live")));
}

TEST_F(ProviderStateTest, ModeIsCheckedBeforeTheDataDirectory) {
  env_.data_dir = []() -> Result<std::filesystem::path> { return fail("Permission denied"); };
  EXPECT_EQ(save("Live", J("{}"), std::nullopt).error(), kInvalidProviderSettingsMode);
  EXPECT_EQ(save("live", J("{}"), std::nullopt).error(), "Permission denied");
  EXPECT_EQ(load_provider_state_with_revision(env_.data_dir, "live").error(), "Permission denied");
}

// Both pages start from the same stored revision; serialised, the second one sees the first
// one's document and is refused instead of overwriting it.
TEST_F(ProviderStateTest, ConcurrentSavesAreSerialised) {
  FakeBackend slow({"HTTP/1.1 200 OK\r\n\r\n", true, true, std::chrono::milliseconds(300)});
  use_backend(slow);
  const std::string base = policy_revision(json::Value(nullptr));
  const json::Value docs[2] = {J(R"({"limits": {"daily": 1}})"), J(R"({"limits": {"daily": 2}})")};
  Result<std::string> results[2] = {fail("not run"), fail("not run")};
  std::atomic<int> ready{0};
  auto run = [&](int i) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    results[i] = save("live", docs[i], base);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  ASSERT_NE(results[0].ok(), results[1].ok()) << (results[0].ok() ? "" : results[0].error());
  const int winner = results[0].ok() ? 0 : 1;
  EXPECT_EQ(results[1 - winner].error(), kConflictMessage);
  EXPECT_TRUE(json::equal(load_provider_state_internal(env_.data_dir, "live")->value(), docs[winner]));
  EXPECT_EQ(slow.requests().size(), 1u);
}

TEST(WriteAtomic, UsesThePendingFileAndReplacesWhole) {
  TempDir dir;
  const auto doc = dir.path() / "provider_state_live.json";
  EXPECT_EQ(pending_path_for(doc), dir.path() / "provider_state_live.limits-pending");
  write_file(pending_path_for(doc), "left over from a crash, longer than the next document");
  write_file(doc, "old");
  ASSERT_TRUE(write_atomic(doc, J(R"({"k": {}})")).ok());
  EXPECT_EQ(read_file(doc), "{\n  \"k\": {}\n}");
  EXPECT_FALSE(std::filesystem::exists(pending_path_for(doc)));

  auto missing = write_atomic(dir.path() / "no-such-dir" / "x.json", J("1"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::strerror(ENOENT));
}

}  // namespace
}  // namespace tarn::provider_limits
