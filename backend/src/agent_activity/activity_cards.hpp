#pragma once
// What a hook report means (the session's and the task's new state, the agent's note) and the
// activity cards built from the stored sessions and tasks. Pure: the agent's transcript, which a
// report may name for the note, is read by the function the caller hands in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_activity/activity_store.hpp"
#include "agent_activity/inbox_format.hpp"

namespace tarn::backend::agent_activity {

struct ObservedEvent {
  std::string session_id = "unknown";
  std::optional<std::string> cwd;
  std::optional<std::string> session_state;  // "active", "working", "waiting", "idle", "ended"
  std::optional<std::string> task_status;    // "running", "waiting_on_user", "finished_step", "ended"
  std::optional<std::string> title;          // from the prompt; never with the minimal preset
  std::optional<std::string> note;           // the agent's last words; never with the minimal preset
  std::optional<nlohmann::json> check;       // detailed preset: a test or review command and its outcome
};

// The agent's last text in the transcript a report names (nullopt: none to be had).
using TranscriptText = std::function<std::optional<std::string>(const std::string& transcript_path)>;

ObservedEvent observe(const InboxReport& report, const std::string& preset, const TranscriptText& transcript = {});

nlohmann::json task_card(const Task& t, const std::optional<Session>& s, std::int64_t now_ms);
nlohmann::json session_card(const Session& s, const std::optional<Task>& newest_task, std::int64_t now_ms);
nlohmann::json overview_json(const std::vector<Task>& tasks, const std::vector<Session>& sessions, std::int64_t now_ms);

}  // namespace tarn::backend::agent_activity
