#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend_process.hpp"
#include "support/other_user.hpp"

namespace tarn::backend::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

const char* kPath = "/agents/claude-code/statusline";

std::string read_secret(const TempDir& dir) {
  std::ifstream in(dir.path() / "agent-statusline/secret");
  std::string s;
  in >> s;
  return s;
}

json usage(BackendProcess& b) {
  auto res = b.client().Get("/agents/usage");
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200);
  return json::parse(res->body);
}

TEST(AgentsHttp, StatuslinePushesNeedTheUserSecretAndMalformedOnesChangeNothing) {
  TempDir dir;
  fs::create_directories(dir.path() / "codex/sessions");
  auto opts = with_token();
  opts.env["TARN_CODEX_HOME"] = (dir.path() / "codex").string();
  opts.env["TARN_ISOLATED_TEST_IDENTITY"] = "1";
  auto b = BackendProcess::start(dir.db(), opts);
  ASSERT_TRUE(b);
  const std::string secret = read_secret(dir);
  ASSERT_EQ(secret.size(), 64u);
  std::ifstream endpoint(dir.path() / "agent-statusline/endpoint");
  std::string url;
  endpoint >> url;
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(b->port()) + kPath);

  const std::string good = R"({"version":"2.1","rate_limits":{"five_hour":{"used_percentage":41,"resets_at":1785689400}}})";
  auto client = b->client(false);
  auto none = client.Post(kPath, good, "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto wrong = client.Post(kPath, httplib::Headers{{"X-Tarn-Agent-Secret", std::string(64, 'a')}}, good, "application/json");
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(usage(*b)["claude_code"]["status"], "unavailable");

  const httplib::Headers auth{{"X-Tarn-Agent-Secret", secret}, {"X-Tarn-Statusline-Version", "1"}};
  auto ok = client.Post(kPath, auth, good, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  auto bad = client.Post(kPath, auth, R"({"rate_limits":{"five_hour":{"used_percentage":400}}})", "application/json");
  EXPECT_EQ(bad->status, 400);
  auto junk = client.Post(kPath, auth, "not json", "application/json");
  EXPECT_EQ(junk->status, 400);

  const json claude = usage(*b)["claude_code"];
  EXPECT_EQ(claude["status"], "ok");
  EXPECT_EQ(claude["five_hour"]["used_percent"], 41);
  EXPECT_EQ(claude["source_class"], "claude_statusline_push");
  EXPECT_EQ(claude["shim_version"], "1");
  EXPECT_EQ(usage(*b)["codex"]["status"], "unavailable");
  // The secret is never echoed anywhere.
  EXPECT_EQ(b->output().find(secret), std::string::npos);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AgentsHttp, AFolderOthersCanWriteToOrPreparedIsNeverTrusted) {
  // The database in a folder anyone can add names to (as /tmp is): refused before anything is
  // made there, so nobody's pre-made agent folders or secret are ever read.
  {
    TempDir dir;
    const fs::path open = dir.path() / "shared";
    fs::create_directories(open / "agent-statusline");
    std::ofstream(open / "agent-statusline" / "secret") << std::string(64, 'a') << "\n";
    ::chmod(open.c_str(), 01777);
    auto b = BackendProcess::spawn((open / "tarn.db").string(), with_token());
    EXPECT_EQ(b->wait_exit(std::chrono::seconds(20)), 2) << b->output();
    EXPECT_NE(b->output().find("the database folder cannot be trusted"), std::string::npos) << b->output();
    EXPECT_FALSE(fs::exists(open / "tarn.db"));
  }
  if (!tarn::testing::can_give_away()) GTEST_SKIP() << "handing folders to another user needs root";
  // Another user made the agent folders (mode 0777) in the user's own data folder, with a secret
  // of their choosing: the backend says so and takes no push signed with it.
  TempDir dir;
  const fs::path statusline = dir.path() / "agent-statusline";
  fs::create_directories(statusline);
  const std::string theirs(64, 'b');
  std::ofstream(statusline / "secret") << theirs << "\n";
  fs::create_directories(dir.path() / "agent-hooks");
  for (const fs::path& p : {statusline, statusline / "secret", dir.path() / "agent-hooks"}) {
    ::chmod(p.c_str(), p.filename() == "secret" ? 0644 : 0777);
    ASSERT_TRUE(tarn::testing::give_to_other_user(p));
  }
  auto b = BackendProcess::start(dir.db(), with_token());
  ASSERT_TRUE(b);
  auto push = b->client(false).Post(kPath, httplib::Headers{{"X-Tarn-Agent-Secret", theirs}},
                                    R"({"rate_limits":{"five_hour":{"used_percentage":41}}})", "application/json");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->status, 401);
  EXPECT_EQ(usage(*b)["claude_code"]["status"], "unavailable");
  EXPECT_NE(b->output().find("status-line pushes are refused"), std::string::npos) << b->output();
  EXPECT_NE(b->output().find("agent activity is not available"), std::string::npos) << b->output();
  EXPECT_EQ(mode_of(statusline), 0777u);  // another user's folder is left as it is
}

TEST(AgentsHttp, DataFilesAndFoldersAreTheUsersAlone) {
  TempDir dir;
  auto b = BackendProcess::start(dir.db(), with_token());
  ASSERT_TRUE(b);
  auto r = b->client().Post("/settings", httplib::Headers{{"X-Tarn-Mode", "live"}}, R"({"budget_limit_note":"x"})",
                            "application/json");
  ASSERT_TRUE(r);
  for (const char* f : {"tarn.db", "tarn.db-wal", "agent_activity.db", "agent-statusline/secret", "agent-statusline/header"})
    EXPECT_EQ(mode_of(dir.path() / f), 0600u) << f;
  for (const char* d : {"agent-statusline", "agent-inbox", "agent-hooks"}) EXPECT_EQ(mode_of(dir.path() / d), 0700u) << d;
}

TEST(AgentsHttp, CodexReadingsFollowTheSessionLogsWithoutBlockingRequests) {
  TempDir dir;
  const fs::path day = dir.path() / "codex/sessions/2026/12/21";
  fs::create_directories(day);
  auto opts = with_token();
  opts.env["TARN_CODEX_HOME"] = (dir.path() / "codex").string();
  auto b = BackendProcess::start(dir.db(), opts);
  ASSERT_TRUE(b);
  {
    std::ofstream out(day / "rollout-x.jsonl");
    out << R"({"timestamp":"2026-12-21T10:00:00Z","type":"event_msg","payload":{"type":"token_count","rate_limits":{"plan_type":"pro","primary":{"used_percent":33,"window_minutes":300,"resets_at":1797865200},"secondary":{"used_percent":12,"window_minutes":10080,"resets_at":1798300000}}}})"
        << "\n{\"timestamp\":\"2026-12-21T10:01";  // a line still being written
  }
  json codex;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    codex = usage(*b)["codex"];
    if (codex["status"] == "ok") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(codex["status"], "ok") << codex.dump();
  EXPECT_EQ(codex["primary"]["used_percent"], 33);
  EXPECT_EQ(codex["secondary"]["window_minutes"], 10080);
  EXPECT_EQ(codex["plan_type"], "pro");
  EXPECT_EQ(codex["captured_at"], 1797847200000);
  EXPECT_TRUE(codex.contains("source_seen_at"));
  EXPECT_EQ(codex["source_file"], (day / "rollout-x.jsonl").string());
}

// CPU seconds the process has used so far (user and system), from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A follower that rescans without pause spends most of a core on a few hundred session files;
// at rest the backend must wait between scans.
TEST(AgentsHttp, ABackendAtRestWithManySessionLogsBarelyUsesTheProcessor) {
  TempDir dir;
  const fs::path day = dir.path() / "codex/sessions/2026/12/21";
  fs::create_directories(day);
  for (int i = 0; i < 300; ++i) {
    std::ofstream out(day / ("rollout-" + std::to_string(i) + ".jsonl"));
    out << R"({"timestamp":"2026-12-21T10:00:00Z","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":5,"window_minutes":300}}}})"
        << "\n";
  }
  auto opts = with_token();
  opts.env["TARN_CODEX_HOME"] = (dir.path() / "codex").string();
  auto b = BackendProcess::start(dir.db(), opts);
  ASSERT_TRUE(b);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (usage(*b)["codex"]["status"] != "ok" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(usage(*b)["codex"]["status"], "ok");
  const double used_before = cpu_seconds(b->pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the span measured, not a wait for a condition
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double share = (cpu_seconds(b->pid()) - used_before) / wall;
  EXPECT_LT(share, 0.25) << "the idle backend used " << share * 100 << " % of a core";
}

}  // namespace
}  // namespace tarn::backend::testing
