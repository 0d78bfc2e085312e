#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "agents/claude_statusline.hpp"
#include "agents/statusline_secret.hpp"
#include "support/other_user.hpp"

namespace tarn::backend::agents {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(StatuslinePush, AcceptsWhatClaudeCodeHandsItsStatusLine) {
  const struct {
    std::string body;
    bool ok;
    int windows;
  } cases[] = {
      // Bounded as documented: 64 levels of nesting, the kept texts' lengths.
      {(std::string(R"({"x":)") + std::string(100000, '[') + std::string(100000, ']') + "}"), false, 0},
      {(std::string(R"({"x":)") + std::string(62, '[') + std::string(62, ']') + "}"), true, 0},
      {(R"({"rate_limits":{"five_hour":{"used_percentage":1,"resets_at":")" + std::string(1000000, '9') + R"("}}})"), false, 0},
      {(R"({"rate_limits":{"five_hour":{"used_percentage":1,"resets_at":")" + std::string(64, '9') + R"("}}})"), true, 1},
      {(R"({"version":")" + std::string(41, 'v') + R"("})"), false, 0},
      {R"({"version":"2.1.90","rate_limits":{"five_hour":{"used_percentage":14,"resets_at":1785689400},"seven_day":{"used_percentage":3,"resets_at":1786273200}}})", true, 2},
      {R"({"session_id":"s","model":{"id":"m"}})", true, 0},
      {R"({"rate_limits":{"seven_day":{"used_percentage":50}}})", true, 1},
      {R"({"rate_limits":{"five_hour":{"used_percentage":140}}})", false, 0},
      {R"({"rate_limits":{"five_hour":{"resets_at":1}}})", false, 0},
      {R"({"rate_limits":"full"})", false, 0},
      {R"([1,2])", false, 0},
      {R"({"rate_limits":{"five_hour":)", false, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto push = parse_statusline_push(c.body, error);
    ASSERT_EQ(push.has_value(), c.ok) << c.body.substr(0, 120);
    if (push) {
      EXPECT_EQ((push->five_hour ? 1 : 0) + (push->seven_day ? 1 : 0), c.windows) << c.body.substr(0, 120);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(StatuslineStore, KeepsWindowsAPushLacksAndNeverInventsACaptureTime) {
  StatuslineStore store;
  EXPECT_EQ(store.entry()["status"], "unavailable");
  std::string error;
  store.accept(*parse_statusline_push(R"({"version":"2.1","rate_limits":{"five_hour":{"used_percentage":14,"resets_at":1785689400},"seven_day":{"used_percentage":3}}})", error), 1000, "1");
  store.accept(*parse_statusline_push(R"({"rate_limits":{"five_hour":{"used_percentage":20,"resets_at":1785689400}}})", error), 2000, "1");
  const json e = store.entry();
  EXPECT_EQ(e["status"], "ok");
  EXPECT_EQ(e["source_class"], "claude_statusline_push");
  EXPECT_EQ(e["five_hour"]["used_percent"], 20);
  EXPECT_EQ(e["five_hour"]["window_minutes"], 300);
  EXPECT_EQ(e["seven_day"]["used_percent"], 3);
  EXPECT_EQ(e["seven_day"]["source_seen_at"], 1000);
  EXPECT_EQ(e["source_seen_at"], 2000);
  EXPECT_EQ(e["writer"], "claude-code 2.1");
  EXPECT_FALSE(e.contains("captured_at"));
  EXPECT_FALSE(e["five_hour"].contains("captured_at"));
}

struct Dir {
  fs::path p;
  Dir() {
    char tmpl[] = "/tmp/tarn-secret-XXXXXX";
    p = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(p); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(StatuslineSecret, MadeOncePrivateAndKept) {
  Dir d;
  const auto first = load_or_create_secret(d.p / "agent-statusline");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(mode_of(d.p / "agent-statusline/secret"), 0600u);
  ::chmod((d.p / "agent-statusline/secret").c_str(), 0644);
  const auto again = load_or_create_secret(d.p / "agent-statusline");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(mode_of(d.p / "agent-statusline/secret"), 0600u);

  ASSERT_TRUE(write_endpoint(d.p / "agent-statusline", "http://127.0.0.1:1/x", *first));
  EXPECT_EQ(mode_of(d.p / "agent-statusline/endpoint"), 0600u);
  EXPECT_EQ(mode_of(d.p / "agent-statusline/header"), 0600u);

  std::ofstream(d.p / "agent-statusline/secret", std::ios::trunc) << "short";
  EXPECT_FALSE(load_or_create_secret(d.p / "agent-statusline")) << "a damaged secret is reported, not replaced";
}

TEST(StatuslineSecret, ASecretSomeoneElseCouldHaveChosenIsNeverUsed) {
  // A data folder anyone can write to: the status-line folder in it could be anyone's.
  Dir open;
  ::chmod(open.p.c_str(), 0777);
  fs::create_directories(open.p / "agent-statusline");
  std::ofstream(open.p / "agent-statusline/secret") << std::string(64, 'a') << "\n";
  const auto refused = load_or_create_secret(open.p / "agent-statusline");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("can be changed by other users"), std::string::npos) << refused.error();

  // The user's own folder, a secret file another user put there.
  if (!tarn::testing::can_give_away()) GTEST_SKIP() << "handing a file to another user needs root";
  Dir mine;
  fs::create_directories(mine.p / "agent-statusline");
  std::ofstream(mine.p / "agent-statusline/secret") << std::string(64, 'b') << "\n";
  ASSERT_TRUE(tarn::testing::give_to_other_user(mine.p / "agent-statusline/secret"));
  const auto theirs = load_or_create_secret(mine.p / "agent-statusline");
  ASSERT_FALSE(theirs);
  EXPECT_NE(theirs.error().find("belongs to another user"), std::string::npos) << theirs.error();
}

}  // namespace
}  // namespace tarn::backend::agents
