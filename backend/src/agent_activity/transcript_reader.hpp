#pragma once
// The agent's last words from its own transcript, which a hook report names by path. The path
// comes from a file in the inbox, so it is trusted no further than this: only a ".jsonl" file
// below Claude Code's projects folder, reached without following a link at any step, a regular
// file the user owns, and only its last 256 KiB are read. A FIFO or a device there never makes
// the reader wait.
#include <filesystem>
#include <optional>
#include <string>

namespace tarn::backend::agent_activity {

// <CLAUDE_CONFIG_DIR, else HOME/.claude>/projects; empty when neither is set.
std::filesystem::path claude_projects_dir(const char* config_dir_env, const char* home_env);

// The agent's last text in the transcript at `transcript_path`, read from its end; nullopt when
// the file is not one of the agent's transcripts below `projects_dir` or holds no assistant text.
std::optional<std::string> last_assistant_text(const std::filesystem::path& projects_dir, const std::string& transcript_path);

}  // namespace tarn::backend::agent_activity
