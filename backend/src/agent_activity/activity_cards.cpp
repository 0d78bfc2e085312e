#include "agent_activity/activity_cards.hpp"

#include <ctime>
#include <filesystem>
#include <set>

#include "assistant/context.hpp"
#include "stats/cycle.hpp"

namespace tarn::backend::agent_activity {

using nlohmann::json;

namespace {

using assistant::clip_text;

std::string clean(const std::string& s, std::size_t n) { return clip_text(assistant::scrub(s, {}), n); }

std::optional<std::string> text(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool plain_id(const std::string& s) {
  if (s.empty() || s.size() > 120) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

std::string first_line(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find('\n', b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool looks_like_check(const std::string& cmd) {
  static const std::vector<std::string> words{"test", "pytest", "jest", "vitest", "ctest", "lint", "eslint", "clippy",
                                              "tsc", "mypy", "make check", "review"};
  for (const std::string& w : words)
    if (cmd.find(w) != std::string::npos) return true;
  return false;
}

// Whether a Bash command the agent ran succeeded, from what its hook carries. Claude Code
// reports a command that exits non-zero as a failed tool call (PostToolUseFailure, with an
// "error" text such as "Exit code 1"), so a PostToolUse with the command's output is one that
// exited 0, unless it was interrupted. An explicit exit code wins wherever one is given.
std::optional<bool> bash_outcome(const std::string& event, const json& p) {
  const json resp = p.value("tool_response", json());
  for (const json* obj : {&resp, &p})
    if (obj->is_object())
      for (const char* k : {"exit_code", "exitCode"})
        if (obj->contains(k) && (*obj)[k].is_number_integer()) return (*obj)[k].get<std::int64_t>() == 0;
  if (event == "PostToolUseFailure") return false;
  if (!resp.is_object()) return std::nullopt;
  if (resp.value("interrupted", false)) return false;
  if (resp.contains("stdout") || resp.contains("stderr")) return true;
  return std::nullopt;
}

std::string relative(std::int64_t then, std::int64_t now) {
  const std::int64_t s = std::max<std::int64_t>(0, (now - then) / 1000);
  if (s < 60) return "Just now";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  if (s < 86400) return std::to_string(s / 3600) + " h ago";
  return std::to_string(s / 86400) + " d ago";
}

std::string phrase(const std::string& status) {
  if (status == "waiting_on_user" || status == "waiting") return "is waiting for you";
  if (status == "done") return "says this task is done";
  if (status == "ended") return "ended the session";
  if (status == "finished_step" || status == "idle") return "finished its last step";
  if (status == "active") return "started a session";
  return "is working";
}

json note_lines(const std::optional<std::string>& note) {
  json out = json::array();
  if (!note) return out;
  std::size_t start = 0;
  while (start < note->size() && out.size() < 4) {
    std::size_t nl = note->find('\n', start);
    std::string line = note->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find_first_not_of(" \t\r") != std::string::npos) out.push_back(clip_text(line, 180));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

json card(const std::string& kind, const std::string& provider, const std::string& session_id, const std::string& root,
          const std::optional<std::string>& title, const std::string& status, std::int64_t last, const std::optional<std::string>& note,
          const std::string& app_state, const json& checks, std::int64_t now) {
  const std::string project = root.empty() ? std::string("an unknown folder") : std::filesystem::path(root).filename().string();
  const std::string shown = title ? *title : "Work in " + project;
  json c{{"kind", kind},
         {"provider", provider},
         {"session_id", session_id},
         {"title", title ? json(*title) : json(nullptr)},
         {"display_title", shown},
         {"project", project},
         {"project_root", root},
         {"status", status},
         {"phrase", phrase(status)},
         {"headline", relative(last, now) + " your agent " + phrase(status) + " in " + project + "."},
         {"last_activity_at", iso_utc(last)},
         {"last_activity_ms", last},
         {"note_lines", note_lines(note)},
         {"no_summary", !note.has_value()},
         {"checks", checks},
         {"agent_app_open", app_state == "ended" ? json(false) : json(nullptr)},
         {"chips", json::array({{{"label", "Last activity"}, {"value", iso_utc(last)}, {"source", "hook"}},
                                {{"label", "Agent's note"}, {"value", note ? clip_text(*note, 80) : "none"}, {"source", "agent says"}},
                                {{"label", "Agent app"},
                                 {"value", app_state == "ended" ? "session ended" : "unknown (Tarn does not check)"},
                                 {"source", "hook"}}})}};
  std::string md = "# " + shown + "\n";
  md += "- Project (hook): " + (root.empty() ? std::string("unknown") : root) + "\n";
  md += "- Agent (hook): Claude Code, session " + session_id + "\n";
  md += "- Last activity (hook): " + iso_utc(last) + " — your agent " + phrase(status) + "\n";
  if (note) md += "- Agent's last note (agent says): " + clip_text(*note, 600) + "\n";
  if (checks.is_array())
    for (const json& ch : checks)
      md += "- Check (hook): " + ch.value("command", "") + " — " +
            (ch.contains("ok") && ch["ok"].is_boolean() ? (ch["ok"].get<bool>() ? "passed" : "failed") : "outcome unknown") + "\n";
  md += "\nBefore continuing, verify with git the current branch, HEAD, working tree and commits.\n";
  c["handoff_markdown"] = md;
  return c;
}

}  // namespace

ObservedEvent observe(const InboxReport& r, const std::string& preset, const TranscriptText& transcript) {
  ObservedEvent ev;
  const json& p = r.payload;
  if (auto id = text(p, "session_id"); id && plain_id(*id)) ev.session_id = *id;
  if (auto cwd = text(p, "cwd"); cwd && cwd->size() < 4096 && cwd->starts_with("/")) ev.cwd = *cwd;
  const bool notes = preset != "minimal";
  const std::string& e = r.event;
  if (e == "SessionStart") {
    ev.session_state = "active";
  } else if (e == "UserPromptSubmit") {
    ev.session_state = "working";
    ev.task_status = "running";
    if (notes)
      if (auto prompt = text(p, "prompt"); prompt && !first_line(*prompt).empty()) ev.title = clean(first_line(*prompt), 80);
  } else if (e == "Notification") {
    ev.session_state = "waiting";
    ev.task_status = "waiting_on_user";
  } else if (e == "Stop" || e == "SubagentStop") {
    ev.session_state = "idle";
    ev.task_status = "finished_step";
    if (notes) {
      std::optional<std::string> said = text(p, "last_assistant_message");
      if (!said)
        if (auto tp = text(p, "transcript_path"); tp && transcript) said = transcript(*tp);
      if (said) ev.note = clean(*said, 1200);
    }
  } else if (e == "SessionEnd") {
    ev.session_state = "ended";
    ev.task_status = "ended";
  } else if ((e == "PostToolUse" || e == "PostToolUseFailure") && preset == "detailed" &&
             text(p, "tool_name") == std::optional<std::string>("Bash")) {
    const std::string cmd = p.contains("tool_input") ? text(p["tool_input"], "command").value_or("") : "";
    if (looks_like_check(cmd)) {
      json check{{"command", clean(first_line(cmd), 120)}, {"ok", nullptr}};
      if (auto ok = bash_outcome(e, p)) check["ok"] = *ok;
      ev.check = check;
    }
  }
  return ev;
}

json task_card(const Task& t, const std::optional<Session>& s, std::int64_t now) {
  json c = card("task", t.provider, t.session_id, t.project_root, t.title, t.status, t.last_event_at, t.note,
                s ? s->state : "", json::parse(t.checks, nullptr, false), now);
  c["id"] = t.id;
  return c;
}

json session_card(const Session& s, const std::optional<Task>& newest, std::int64_t now) {
  json c = card("session", s.provider, s.session_id, s.project_root, newest ? newest->title : std::nullopt, s.state, s.last_event_at,
                newest ? newest->note : std::nullopt, s.state, json::array(), now);
  c["id"] = s.provider + "/" + s.session_id;
  return c;
}

json overview_json(const std::vector<Task>& tasks, const std::vector<Session>& sessions, std::int64_t now) {
  json cards = json::array();
  std::set<std::string> with_task;
  std::map<std::string, const Session*> by_id;
  for (const Session& s : sessions) by_id[s.session_id] = &s;
  for (const Task& t : tasks) {
    with_task.insert(t.session_id);
    auto it = by_id.find(t.session_id);
    cards.push_back(task_card(t, it == by_id.end() ? std::nullopt : std::optional<Session>(*it->second), now));
  }
  for (const Session& s : sessions)
    if (!with_task.contains(s.session_id)) cards.push_back(session_card(s, std::nullopt, now));
  std::stable_sort(cards.begin(), cards.end(),
                   [](const json& a, const json& b) { return a["last_activity_ms"].get<std::int64_t>() > b["last_activity_ms"].get<std::int64_t>(); });
  return {{"ok", true}, {"available", true}, {"cards", cards}, {"task_count", tasks.size()}, {"session_count", sessions.size()},
          {"metered", false}, {"note", "Agent activity from local hooks; never counted as spend."}};
}

}  // namespace tarn::backend::agent_activity
