#include "agent_activity/hook_settings.hpp"

#include <algorithm>
#include <set>

namespace tarn::backend::agent_activity {

using nlohmann::json;

namespace {

bool runs_script(const json& hook, const std::string& script_path) {
  if (!hook.is_object() || !hook.contains("command") || !hook["command"].is_string()) return false;
  const std::string cmd = hook["command"].get<std::string>();
  return cmd.starts_with(shell_quote(script_path) + " ");
}

// The events whose hooks run this script.
std::set<std::string> events_with_script(const json& settings, const std::string& script_path) {
  std::set<std::string> out;
  if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object()) return out;
  for (auto ev = settings["hooks"].begin(); ev != settings["hooks"].end(); ++ev) {
    if (!ev.value().is_array()) continue;
    for (const json& group : ev.value()) {
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
      for (const json& h : group["hooks"])
        if (runs_script(h, script_path)) out.insert(ev.key());
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_preset(const std::string& preset) {
  if (preset == "recommended" || preset == "minimal" || preset == "detailed") return preset;
  return std::nullopt;
}

std::string preset_label(const std::string& p) {
  if (p == "minimal") return "Minimal";
  if (p == "detailed") return "Detailed";
  return "Recommended";
}

std::string preset_description(const std::string& p) {
  if (p == "minimal") return "Only when it starts, stops and waits — no notes from the agent.";
  if (p == "detailed") return "Recommended, plus the test and review results the agent ran.";
  return "Start, stop, waiting for you, plus the agent's short notes.";
}

std::vector<std::string> preset_events(const std::string& p) {
  std::vector<std::string> out{"SessionStart", "UserPromptSubmit", "Notification", "Stop", "SessionEnd"};
  if (p == "detailed") out.insert(out.end(), {"PostToolUse", "PostToolUseFailure"});
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string hook_command(const std::string& script_path, const std::string& event) {
  return shell_quote(script_path) + " " + event;
}

json hook_block(const std::string& preset, const std::string& script_path) {
  json hooks = json::object();
  for (const std::string& ev : preset_events(preset)) {
    json group{{"hooks", json::array({{{"type", "command"}, {"command", hook_command(script_path, ev)}, {"timeout", 10}}})}};
    if (ev.starts_with("PostToolUse")) group["matcher"] = "Bash";
    hooks[ev] = json::array({group});
  }
  return hooks;
}

json remove_hooks(const json& existing, const std::string& script_path) {
  if (!existing.is_object()) return existing;
  json out = existing;
  if (!out.contains("hooks") || !out["hooks"].is_object()) return out;
  json hooks = json::object();
  for (auto ev = out["hooks"].begin(); ev != out["hooks"].end(); ++ev) {
    if (!ev.value().is_array()) {
      hooks[ev.key()] = ev.value();
      continue;
    }
    json groups = json::array();
    for (const json& group : ev.value()) {
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
        groups.push_back(group);
        continue;
      }
      json kept = json::array();
      for (const json& h : group["hooks"])
        if (!runs_script(h, script_path)) kept.push_back(h);
      if (kept.empty() && !group["hooks"].empty()) continue;  // only Tarn's hooks were in it
      json g = group;
      g["hooks"] = kept;
      groups.push_back(g);
    }
    if (!groups.empty()) hooks[ev.key()] = groups;
  }
  if (hooks.empty()) out.erase("hooks");
  else out["hooks"] = hooks;
  return out;
}

json merge_hooks(const json& existing, const std::string& preset, const std::string& script_path) {
  json out = existing.is_object() ? remove_hooks(existing, script_path) : json::object();
  if (!out.contains("hooks") || !out["hooks"].is_object()) out["hooks"] = json::object();
  const json ours = hook_block(preset, script_path);
  for (auto ev = ours.begin(); ev != ours.end(); ++ev) {
    json& list = out["hooks"][ev.key()];
    if (!list.is_array()) list = json::array();
    for (const json& g : ev.value()) list.push_back(g);
  }
  return out;
}

std::string install_state(const json& settings, const std::string& preset, const std::string& script_path) {
  const std::set<std::string> have = events_with_script(settings, script_path);
  if (have.empty()) return "missing";
  const std::vector<std::string> want = preset_events(preset);
  for (const std::string& ev : have)
    if (std::find(want.begin(), want.end(), ev) == want.end()) return "outdated";
  for (const std::string& ev : want)
    if (!have.contains(ev)) return "incomplete";
  return "connected";
}

}  // namespace tarn::backend::agent_activity
