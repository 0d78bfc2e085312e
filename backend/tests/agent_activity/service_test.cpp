// Installing the hooks into a temporary project and the round trip of a report from the
// installed hook script into the activity overview.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent_activity/agent_activity_service.hpp"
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

}  // namespace
}  // namespace tarn::backend::agent_activity
