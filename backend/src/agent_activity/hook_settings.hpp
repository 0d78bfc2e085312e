#pragma once
// The agent hook entries in a project's local agent settings file, with no I/O: what an install
// adds for each preset, the merge into whatever the file already holds, the removal of exactly
// what Tarn added, and the state of an install read back from the file.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::backend::agent_activity {

// "recommended", "minimal", "detailed"; nullopt for anything else.
std::optional<std::string> normalize_preset(const std::string& preset);
std::string preset_label(const std::string& preset);
std::string preset_description(const std::string& preset);

// The hook events a preset reports, in the file's order.
std::vector<std::string> preset_events(const std::string& preset);

// The command line of one hook: the script (single-quoted for the shell) and the event name.
std::string hook_command(const std::string& script_path, const std::string& event);
std::string shell_quote(const std::string& s);

// The "hooks" member for a preset, as a session's own settings would carry it.
nlohmann::json hook_block(const std::string& preset, const std::string& script_path);

// `existing` (an object, or null when the file does not exist) with Tarn's entries for this
// script replaced by the preset's; every other member and hook is kept as it was.
nlohmann::json merge_hooks(const nlohmann::json& existing, const std::string& preset, const std::string& script_path);

// `existing` without any hook whose command runs `script_path`; groups and events left empty
// by that are dropped, "hooks" too when nothing is left in it.
nlohmann::json remove_hooks(const nlohmann::json& existing, const std::string& script_path);

// "connected", "incomplete" (some events missing), "outdated" (events the preset no longer
// has, or another preset), "missing" (none); the caller answers "unreadable" when the file
// cannot be read or parsed.
std::string install_state(const nlohmann::json& settings, const std::string& preset, const std::string& script_path);

}  // namespace tarn::backend::agent_activity
