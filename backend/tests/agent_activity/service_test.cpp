// Installing the hooks into a temporary project and the round trip of a report from the
// installed hook script into the activity overview.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_activity/agent_activity_service.hpp"
#include "support/other_user.hpp"
#include "support/route_call.hpp"

namespace tarn::backend::agent_activity {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AgentActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-agent-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    project_ = dir_ / "my project";
    fs::create_directories(project_ / ".git" / "info");
    AgentActivityConfig c = agent_activity_config((dir_ / "data" / "tarn.db").string(), nullptr, nullptr);
    c.claude_projects_dir = dir_ / "claude" / "projects";
    fs::create_directories(dir_ / "data");
    service_ = std::make_unique<AgentActivityService>(c);
    add_agent_activity_routes(routes_, *service_);
  }
  void TearDown() override {
    service_.reset();
    fs::remove_all(dir_);
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr,
                            std::multimap<std::string, std::string> query = {}, Mode mode = Mode::live) {
    return tarn::backend::testing::call_route(routes_, method, path, body, std::move(query), mode);
  }

  json body(const std::string& preset = "recommended") {
    return {{"provider", "claude_code"}, {"project_path", project_.string()}, {"preset", preset}};
  }

  // Runs the hook command the settings file holds for `event`, as the agent would.
  int run_hook(const std::string& event, const json& payload) { return run_hook(event, payload.dump()); }
  int run_hook(const std::string& event, const std::string& payload) {
    const json settings = json::parse(slurp(project_ / ".claude" / "settings.local.json"));
    const std::string command = settings["hooks"][event].back()["hooks"][0]["command"];
    const fs::path input = dir_ / "stdin.json";
    std::ofstream(input) << payload;
    // Through a pipe, as the agent writes it: the script must read all of it.
    return std::system(("cat '" + input.string() + "' | " + command).c_str());
  }

  fs::path dir_, project_;
  std::unique_ptr<AgentActivityService> service_;
  RouteTable routes_;
};

TEST_F(AgentActivityTest, InstallIntoAFolderWithoutSettingsThenReportsRoundTrip) {
  auto [ps, preview] = call("POST", "/agent-activity/integrations/preview", body());
  ASSERT_EQ(ps, 200) << preview.dump();
  EXPECT_EQ(preview["will_create"], true);
  EXPECT_EQ(preview["project_name"], "my project");
  EXPECT_TRUE(preview["before"].is_null());
  EXPECT_FALSE(fs::exists(project_ / ".claude"));  // a preview writes nothing

  auto [is, installed] = call("POST", "/agent-activity/integrations", body());
  ASSERT_EQ(is, 200) << installed.dump();
  EXPECT_EQ(slurp(project_ / ".claude" / "settings.local.json"), preview["after"].get<std::string>());
  EXPECT_EQ(installed["command"], "cd '" + project_.string() + "' && claude");
  EXPECT_TRUE(installed["backup_path"].is_null());
  EXPECT_NE(slurp(project_ / ".git" / "info" / "exclude").find("/.claude/settings.local.json*"), std::string::npos);
  const std::int64_t since = installed["installed_at_ms"];

  auto [fs1, none] = call("GET", "/agent-activity/integrations/first-report", nullptr,
                          {{"provider", "claude_code"}, {"project_root", installed["project_root"]}, {"since", std::to_string(since)}});
  EXPECT_TRUE(none["report"].is_null());

  EXPECT_EQ(run_hook("UserPromptSubmit", {{"session_id", "sess-1"}, {"hook_event_name", "UserPromptSubmit"},
                                          {"prompt", "Fix the login bug\nmore detail"}}), 0);
  EXPECT_EQ(run_hook("Stop", {{"session_id", "sess-1"}, {"last_assistant_message", "Fixed it; tests pass.\nToken was sk-abcDEF1234567890abcDEF1234567890"}}),
            0);
  EXPECT_EQ(service_->ingest_once(), 2);

  auto [fs2, first] = call("GET", "/agent-activity/integrations/first-report", nullptr,
                           {{"provider", "claude_code"}, {"project_root", installed["project_root"]}, {"since", std::to_string(since)}});
  EXPECT_FALSE(first["report"].is_null()) << first.dump();

  auto [os, overview] = call("GET", "/agent-activity/overview");
  ASSERT_EQ(os, 200);
  ASSERT_EQ(overview["cards"].size(), 1u) << overview.dump();
  const json& card = overview["cards"][0];
  EXPECT_EQ(card["display_title"], "Fix the login bug");
  EXPECT_EQ(card["phrase"], "finished its last step");
  EXPECT_EQ(card["note_lines"][0], "Fixed it; tests pass.");
  EXPECT_EQ(card["note_lines"][1].get<std::string>().find("sk-abc"), std::string::npos);
  EXPECT_NE(card["handoff_markdown"].get<std::string>().find("Before continuing, verify with git"), std::string::npos);
  auto [ts, detail] = call("GET", "/agent-activity/tasks/" + std::to_string(card["id"].get<int>()));
  EXPECT_EQ(ts, 200);
  EXPECT_EQ(detail["handoff_markdown"], card["handoff_markdown"]);

  // A report with the wrong secret is dropped and counted.
  std::ofstream(dir_ / "data" / "agent-inbox" / "report.forged.json")
      << report_header(installed["install_id"].get<std::string>(), "wrong", "Stop", 1) << "{}";
  EXPECT_EQ(service_->ingest_once(), 0);
  EXPECT_EQ(service_->rejected(), 1);

  auto [ls, list] = call("GET", "/agent-activity/integrations");
  ASSERT_EQ(list["integrations"].size(), 1u);
  EXPECT_EQ(list["integrations"][0]["state"], "connected");

  // Removing what the install made leaves the project as it was.
  auto [rs, removed] = call("DELETE", "/agent-activity/integrations", json{{"project_path", project_.string()}});
  EXPECT_EQ(rs, 200) << removed.dump();
  EXPECT_FALSE(fs::exists(project_ / ".claude"));
}

TEST_F(AgentActivityTest, AReportOverTheScriptsLimitStillEndsTheStep) {
  ASSERT_EQ(call("POST", "/agent-activity/integrations", body()).first, 200);
  ASSERT_EQ(run_hook("UserPromptSubmit", {{"session_id", "sess-9"}, {"prompt", "Refactor the parser"}}), 0);
  // The agent's whole last answer rides along, far over what the script keeps; the agent
  // writes the session and the event first.
  nlohmann::ordered_json stop{{"session_id", "sess-9"}, {"hook_event_name", "Stop"},
                              {"last_assistant_message", "Refactored; all tests pass.\n" + std::string(300 * 1024, 'x')}};
  ASSERT_EQ(run_hook("Stop", stop.dump()), 0);
  EXPECT_EQ(service_->ingest_once(), 2);
  EXPECT_EQ(service_->rejected(), 0);
  auto [os, overview] = call("GET", "/agent-activity/overview");
  ASSERT_EQ(overview["cards"].size(), 1u) << overview.dump().substr(0, 400);
  const json& card = overview["cards"][0];
  EXPECT_EQ(card["phrase"], "finished its last step");
  EXPECT_EQ(card["note_lines"][0], "Refactored; all tests pass.");
}

TEST_F(AgentActivityTest, AnExistingSettingsFileIsMergedBackedUpAndRestoredOnRemove) {
  fs::create_directories(project_ / ".claude");
  const std::string original = R"J({"permissions": {"allow": ["Bash(ls:*)"]}, "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]}})J";
  std::ofstream(project_ / ".claude" / "settings.local.json") << original;
  auto [is, installed] = call("POST", "/agent-activity/integrations", body("minimal"));
  ASSERT_EQ(is, 200) << installed.dump();
  ASSERT_TRUE(installed["backup_path"].is_string());
  EXPECT_EQ(slurp(installed["backup_path"].get<std::string>()), original);
  const json merged = json::parse(slurp(project_ / ".claude" / "settings.local.json"));
  EXPECT_EQ(merged["permissions"]["allow"][0], "Bash(ls:*)");
  EXPECT_EQ(merged["hooks"]["Stop"].size(), 2u);

  auto [rs, removed] = call("DELETE", "/agent-activity/integrations", nullptr,
                            {{"provider", "claude_code"}, {"project_path", project_.string()}});
  ASSERT_EQ(rs, 200) << removed.dump();
  EXPECT_EQ(json::parse(slurp(project_ / ".claude" / "settings.local.json")), json::parse(original));
  auto [ls, list] = call("GET", "/agent-activity/integrations");
  EXPECT_TRUE(list["integrations"].empty());
}

TEST_F(AgentActivityTest, RefusesWhatWouldReachOutsideTheFolderAndChangesNothing) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int status;
  };
  const std::vector<Case> cases{
      {"settings folder links out", [&] { fs::create_directory_symlink(elsewhere, project_ / ".claude"); }, 400},
      {"settings file links out",
       [&] {
         fs::create_directories(project_ / ".claude");
         fs::create_symlink(elsewhere / "x.json", project_ / ".claude" / "settings.local.json");
       },
       400},
      {"settings not json",
       [&] {
         fs::create_directories(project_ / ".claude");
         std::ofstream(project_ / ".claude" / "settings.local.json") << "{ nope";
       },
       409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project_ / ".claude");
    c.arrange();
    auto [s, a] = call("POST", "/agent-activity/integrations", body());
    EXPECT_EQ(s, c.status) << a.dump();
    EXPECT_EQ(a["ok"], false);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  auto [s1, a1] = call("POST", "/agent-activity/integrations", json{{"project_path", "relative/path"}});
  EXPECT_EQ(s1, 400);
  auto [s2, a2] = call("POST", "/agent-activity/integrations", json{{"provider", "codex"}, {"project_path", project_.string()}});
  EXPECT_EQ(s2, 400);
  auto [s3, a3] = call("POST", "/agent-activity/integrations", json{{"project_path", "/"}});
  EXPECT_EQ(s3, 400);
}

TEST_F(AgentActivityTest, PipelineCheckSessionOnlyCommandAndDemoModes) {
  service_->start();
  auto [ts, receipt] = call("POST", "/agent-activity/test-event");
  ASSERT_EQ(ts, 200) << receipt.dump();
  EXPECT_TRUE(receipt["receipt_id"].get<std::string>().starts_with("rcpt-"));
  auto [ss, so] = call("POST", "/agent-activity/integrations/session-only", json{{"preset", "detailed"}});
  ASSERT_EQ(ss, 200);
  const std::string cmd = so["command"];
  EXPECT_TRUE(cmd.starts_with("claude --settings '{\"hooks\":")) << cmd;
  EXPECT_NE(cmd.find("PostToolUse"), std::string::npos);
  auto [ds, demo] = call("GET", "/agent-activity/integrations", nullptr, {}, Mode::sandbox);
  EXPECT_EQ(demo["available"], false);
  EXPECT_EQ(demo["reason"], "Connecting agents is available in Live mode.");
  service_->stop();
}


TEST_F(AgentActivityTest, AFifoInTheInboxOrNamedAsTheTranscriptNeverHoldsTheReaderOrTheShutdown) {
  auto [is, installed] = call("POST", "/agent-activity/integrations", body());
  ASSERT_EQ(is, 200) << installed.dump();
  const fs::path inbox = dir_ / "data" / "agent-inbox";
  const fs::path transcripts = dir_ / "claude" / "projects" / "-my-project";
  fs::create_directories(transcripts);
  const fs::path fifo_report = inbox / "report.fifo.json";
  const fs::path fifo_transcript = transcripts / "sess-9.jsonl";
  ASSERT_EQ(::mkfifo(fifo_report.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_transcript.c_str(), 0600), 0);
  // A genuine Stop report whose transcript is a FIFO: the note is simply not there.
  EXPECT_EQ(run_hook("Stop", {{"session_id", "sess-9"}, {"transcript_path", fifo_transcript.string()}}), 0);
  service_->start();

  // The reader still takes the pipeline's test report within its 5 s.
  auto answered = std::async(std::launch::async, [&] { return call("POST", "/agent-activity/test-event"); });
  const bool in_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  auto stopped = std::async(std::launch::async, [&] { service_->stop(); });
  const bool stops = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the inbox reader was held by a FIFO";
  EXPECT_TRUE(stops) << "the reader did not stop within 10 s";
  // Release a reader stuck in open() so the test ends with its failure instead of hanging.
  while (stopped.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (const fs::path& f : {fifo_report, fifo_transcript}) {
      const int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
  EXPECT_EQ(answered.get().first, 200);
  EXPECT_FALSE(fs::exists(fifo_report)) << "a FIFO report is dropped like any other bad report";
  auto [os, overview] = call("GET", "/agent-activity/overview");
  ASSERT_EQ(overview["cards"].size(), 1u) << overview.dump();
  EXPECT_EQ(overview["cards"][0]["no_summary"], true);
}

TEST_F(AgentActivityTest, AFolderSwappedForALinkDuringTheInstallNeverRedirectsAWrite) {
  // Another folder whose settings the flip would overwrite if any write followed a path.
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim);
  fs::create_directories(project_ / ".claude");
  fs::create_directory_symlink(victim, project_ / ".claude-flip");
  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    const std::string a = (project_ / ".claude").string(), b = (project_ / ".claude-flip").string();
    while (flipping) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int installed = 0;
  // The flip lands between a check and a write only now and then: keep installing for a while
  // (a redirected write ends the loop at once).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until && fs::is_empty(victim)) {
    auto [s, a] = call("POST", "/agent-activity/integrations", body());
    if (s == 200) ++installed;
    call("DELETE", "/agent-activity/integrations", json{{"project_path", project_.string()}});
  }
  flipping = false;
  flipper.join();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(victim)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "written outside the project: " << (left.empty() ? "" : left[0]);
  EXPECT_GT(installed, 0) << "no install went through while the folder was real";
}

TEST_F(AgentActivityTest, ALinkedGitInfoFolderGetsNoExcludeLine) {
  const fs::path outside = dir_ / "outside-info";
  fs::create_directories(outside);
  fs::remove_all(project_ / ".git" / "info");
  fs::create_directory_symlink(outside, project_ / ".git" / "info");
  auto [ps, preview] = call("POST", "/agent-activity/integrations/preview", body());
  EXPECT_EQ(preview["exclude_skipped_reason"], ".git/info is a link") << preview.dump();
  auto [is, installed] = call("POST", "/agent-activity/integrations", body());
  ASSERT_EQ(is, 200) << installed.dump();
  EXPECT_EQ(installed["exclude_skipped_reason"], ".git/info is a link");
  EXPECT_FALSE(fs::exists(outside / "exclude"));

  // A missing info folder is made inside the repository.
  fs::remove(project_ / ".git" / "info");
  auto [is2, again] = call("POST", "/agent-activity/integrations", body());
  ASSERT_EQ(is2, 200) << again.dump();
  EXPECT_NE(slurp(project_ / ".git" / "info" / "exclude").find("/.claude/settings.local.json*"), std::string::npos);
}

TEST(AgentActivityFolders, FoldersAnotherUserCouldHavePreparedAreRefused) {
  char tmpl[] = "/tmp/tarn-agent-folders-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto config_in = [&](const fs::path& data) {
    fs::create_directories(data);
    return agent_activity_config((data / "tarn.db").string(), nullptr, nullptr);
  };
  // A data folder anyone can write to (as /tmp is, without the sticky bit's protection for
  // new names): another user could have made the inbox and hook folders with their files.
  const fs::path open = dir / "open";
  AgentActivityConfig c = config_in(open);
  ::chmod(open.c_str(), 01777);
  EXPECT_THROW(AgentActivityService{c}, std::runtime_error);
  EXPECT_FALSE(fs::exists(open / "agent-hooks"));

  // The user's own folders left open by a loose umask are closed again.
  const fs::path own = dir / "own";
  c = config_in(own);
  fs::create_directories(c.hooks_dir);
  ::chmod(c.hooks_dir.c_str(), 0777);
  { AgentActivityService ok(c); }
  struct stat st {};
  ::stat(c.hooks_dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat(c.inbox_dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Folders another user made, mode 0777, are never taken.
  if (tarn::testing::can_give_away()) {
    const fs::path shared = dir / "shared";
    c = config_in(shared);
    fs::create_directories(c.hooks_dir);
    ::chmod(c.hooks_dir.c_str(), 0777);
    ASSERT_TRUE(tarn::testing::give_to_other_user(c.hooks_dir));
    try {
      AgentActivityService refused(c);
      ADD_FAILURE() << "a hook folder of another user was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
    }
  }
  fs::remove_all(dir);
}

TEST_F(AgentActivityTest, AHookScriptSomeoneElseCouldHaveWrittenIsNotConnected) {
  auto [is, installed] = call("POST", "/agent-activity/integrations", body());
  ASSERT_EQ(is, 200) << installed.dump();
  const fs::path script = dir_ / "data" / "agent-hooks" / (installed["install_id"].get<std::string>() + ".sh");
  ::chmod(script.c_str(), 0777);
  auto [ls, list] = call("GET", "/agent-activity/integrations");
  EXPECT_EQ(list["integrations"][0]["state"], "incomplete");
  // A repair writes a fresh script of the user's own.
  auto [rs, repaired] = call("POST", "/agent-activity/integrations", body());
  ASSERT_EQ(rs, 200);
  auto [ls2, list2] = call("GET", "/agent-activity/integrations");
  EXPECT_EQ(list2["integrations"][0]["state"], "connected");
}

}  // namespace
}  // namespace tarn::backend::agent_activity
