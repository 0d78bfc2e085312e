#pragma once
// "/agent-activity/*": installs the agent hooks into a project the user picks, reads the hook
// reports from the inbox into sessions and tasks, and answers what was observed. Reports are
// activity only; they never become usage rows, so they never count as spend.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_activity/activity_store.hpp"
#include "agent_activity/inbox_format.hpp"
#include "http/route_table.hpp"

namespace tarn::backend::agent_activity {

struct AgentActivityConfig {
  std::filesystem::path inbox_dir;  // TARN_AGENT_INBOX, else <data folder>/agent-inbox
  std::filesystem::path db_path;    // TARN_AGENT_DB, else <data folder>/agent_activity.db
  std::filesystem::path hooks_dir;  // <data folder>/agent-hooks: the installed scripts (0700)
  std::filesystem::path claude_projects_dir;  // where Claude Code keeps its transcripts
  std::chrono::milliseconds scan_every{250};
};

// The paths for a backend whose database is `tarn_db` (the data folder is its folder); the
// transcripts' folder from CLAUDE_CONFIG_DIR or HOME.
AgentActivityConfig agent_activity_config(const std::string& tarn_db, const char* inbox_env, const char* db_env);

class AgentActivityService {
 public:
  // Throws when a folder cannot be trusted (another user's, or open to others) or the activity
  // database cannot be opened.
  explicit AgentActivityService(AgentActivityConfig config);
  ~AgentActivityService();

  void start();  // the inbox reader thread
  void stop();
  // Reads every complete report in the inbox now; returns how many were accepted.
  int ingest_once();
  int rejected() const { return rejected_.load(); }

  void overview(const Request& req, Response& res);
  void task(const Request& req, Response& res);
  void session(const Request& req, Response& res);
  void integrations(const Request& req, Response& res);
  void first_report(const Request& req, Response& res);
  void preview(const Request& req, Response& res);
  void install(const Request& req, Response& res);
  void remove(const Request& req, Response& res);
  void session_only(const Request& req, Response& res);
  void test_event(const Request& req, Response& res);

 private:
  void apply(const Install& install, const InboxReport& report, std::int64_t now);
  std::optional<std::string> write_script(const std::string& id, const std::string& secret);
  bool script_intact(const std::string& path) const;

  AgentActivityConfig config_;
  ActivityStore store_;
  std::string pipeline_secret_;  // the pipeline check's own reports; never leaves the process
  std::mutex ingest_mu_;         // one reader of the inbox at a time
  std::mutex install_mu_;        // one change of project settings at a time
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool wake_now_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> rejected_{0};
  std::thread reader_;
};

void add_agent_activity_routes(RouteTable& routes, AgentActivityService& service);

}  // namespace tarn::backend::agent_activity
