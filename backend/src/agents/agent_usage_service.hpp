#pragma once
// Owns the agent usage evidence: a background reader of the Codex session logs (so no request
// ever waits on a large or growing file) and the Claude Code status-line pushes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/claude_statusline.hpp"
#include "base/result.hpp"
#include "agents/codex_log_reader.hpp"

namespace tarn::backend::agents {

struct AgentLocations {
  std::filesystem::path codex_home;      // empty: Codex is not read
  std::filesystem::path statusline_dir;  // secret and endpoint files
};

using GetEnv = std::function<const char*(const char*)>;

// TARN_CODEX_HOME wins; an isolated identity otherwise reads <app data>/codex-home (never the
// user's real home); else CODEX_HOME, else $HOME/.codex. The status-line files live in
// <app data>/agent-statusline.
AgentLocations agent_locations(const std::filesystem::path& app_data_dir, bool isolated, const GetEnv& env);

// The follower never rescans the session logs more often than this.
inline constexpr std::chrono::milliseconds kMinScanInterval{200};

struct AgentUsageOptions {
  AgentLocations locations;
  std::chrono::milliseconds scan_every{2000};
  std::function<std::int64_t()> now_ms;  // wall clock in ms; defaults to the system clock
};

class AgentUsageService {
 public:
  explicit AgentUsageService(AgentUsageOptions options);
  ~AgentUsageService();  // stops and joins the reader thread
  AgentUsageService(const AgentUsageService&) = delete;
  AgentUsageService& operator=(const AgentUsageService&) = delete;

  // Loads (or makes) the push secret and publishes the endpoint file; a failure leaves pushes
  // refused and is returned for the log.
  Result<void> prepare_statusline(const std::string& push_url);
  void start();

  nlohmann::json usage() const;
  bool secret_matches(std::string_view given) const;
  void accept_push(const StatuslinePush& push, const std::string& shim_version);
  // Runs one scan now (tests, and the thread).
  void scan_once();

 private:
  void run(std::stop_token stop);

  AgentUsageOptions o_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  CodexLogReader codex_;          // touched only by scan_once callers, under scan_mu_
  std::mutex scan_mu_;
  nlohmann::json codex_entry_;    // under mu_
  StatuslineStore claude_;        // under mu_
  std::string secret_;            // under mu_
  std::jthread thread_;
};

}  // namespace tarn::backend::agents
