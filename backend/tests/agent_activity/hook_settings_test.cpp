#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_activity/activity_cards.hpp"
#include "agent_activity/hook_settings.hpp"
#include "agent_activity/inbox_format.hpp"

namespace tarn::backend::agent_activity {
namespace {

using nlohmann::json;

const std::string kScript = "/home/u/.local/share/tarn/agent-hooks/cc-1.sh";

TEST(HookSettings, MergeKeepsEverythingElseAndRemoveRestoresIt) {
  const std::vector<json> existing{
      nullptr,
      json::object(),
      json::parse(R"J({"permissions":{"allow":["Bash(ls:*)"]},"model":"x"})J"),
      json::parse(R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"notify-send done"}]}],
                      "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"guard.sh"}]}]},"env":{"A":"1"}})"),
      json::parse(R"({"hooks":"not an object"})"),
  };
  for (const json& before : existing) {
    SCOPED_TRACE(before.dump());
    for (const char* preset : {"recommended", "minimal", "detailed"}) {
      const json once = merge_hooks(before, preset, kScript);
      EXPECT_EQ(install_state(once, preset, kScript), "connected");
      // Installing again (a repair, or another preset) never duplicates Tarn's hooks.
      const json twice = merge_hooks(merge_hooks(once, "detailed", kScript), preset, kScript);
      EXPECT_EQ(twice, once);
      const json removed = remove_hooks(once, kScript);
      EXPECT_EQ(install_state(removed, preset, kScript), "missing");
      if (before.is_object() && !(before.contains("hooks") && !before["hooks"].is_object())) {
        EXPECT_EQ(removed, before);
      }
      if (before.is_object())
        for (auto it = before.begin(); it != before.end(); ++it)
          if (it.key() != "hooks") {
            EXPECT_EQ(once[it.key()], it.value());
          }
    }
  }
  const json with_others = merge_hooks(existing[3], "recommended", kScript);
  EXPECT_EQ(with_others["hooks"]["Stop"].size(), 2u);  // the user's own Stop hook stays first
  EXPECT_EQ(with_others["hooks"]["Stop"][0]["hooks"][0]["command"], "notify-send done");
  EXPECT_EQ(with_others["hooks"]["PreToolUse"], existing[3]["hooks"]["PreToolUse"]);
}

TEST(HookSettings, StateReadBackFromTheFile) {
  const json full = merge_hooks(json::object(), "recommended", kScript);
  json partial = full;
  partial["hooks"].erase("Stop");
  const std::vector<std::tuple<json, std::string, std::string>> cases{
      {full, "recommended", "connected"},
      {partial, "recommended", "incomplete"},
      {merge_hooks(json::object(), "detailed", kScript), "recommended", "outdated"},
      {full, "detailed", "incomplete"},
      {json::object(), "recommended", "missing"},
      {merge_hooks(json::object(), "recommended", "/other/script.sh"), "recommended", "missing"},
  };
  for (const auto& [settings, preset, state] : cases) EXPECT_EQ(install_state(settings, preset, kScript), state) << settings.dump();
}

TEST(HookSettings, PresetsAndQuoting) {
  EXPECT_EQ(preset_description("recommended"), "Start, stop, waiting for you, plus the agent's short notes.");
  EXPECT_EQ(preset_description("minimal"), "Only when it starts, stops and waits — no notes from the agent.");
  EXPECT_EQ(preset_description("detailed"), "Recommended, plus the test and review results the agent ran.");
  EXPECT_FALSE(normalize_preset("everything"));
  EXPECT_EQ(shell_quote("/a b/it's"), "'/a b/it'\\''s'");
  EXPECT_EQ(hook_command("/x/y.sh", "Stop"), "'/x/y.sh' Stop");
}

TEST(InboxFormat, ReportsAreReadOnlyWhenWhole) {
  const std::string head = report_header("cc-1", "abc123", "Stop", 1700000000);
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases{
      {head + R"({"session_id":"s1"})", true},
      {head, true},
      {head + "not json", false},
      {head + "[1]", false},
      {R"({"v":2,"install":"cc-1","secret":"abc","event":"Stop"})" "\n{}", false},
      {R"({"v":1,"install":"../x","secret":"abc","event":"Stop"})" "\n{}", false},
      {R"({"v":1,"install":"cc-1","secret":"abc","event":"Stop; rm"})" "\n{}", false},
      {"no newline at all", false},
      {head + std::string(kMaxReportBytes, ' '), false},
  };
  for (const Case& c : cases) {
    std::string error;
    auto r = parse_report(c.text, error);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 120) << " " << error;
  }
  std::string error;
  auto r = parse_report(head + R"({"session_id":"s1"})", error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->install_id, "cc-1");
  EXPECT_EQ(r->event, "Stop");
  EXPECT_EQ(r->at_ms, 1700000000000);
  EXPECT_EQ(r->payload["session_id"], "s1");
  EXPECT_FALSE(r->shortened);
}

// A payload the hook script cut at 256 KiB: what was read whole is kept, the cut text says so.
TEST(InboxFormat, ACutPayloadKeepsWhatWasReadWhole) {
  const std::string head = report_header("cc-1", "abc123", "Stop", 1700000000);
  const std::size_t M = kMaxHookPayload;
  const std::string big(M, 'x');
  const auto pad = [](std::size_t n) { return std::string(n, 'p'); };
  const std::string last = R"({"session_id":"s1","hook_event_name":"Stop","last_assistant_message":")";
  const std::string nested = R"({"session_id":"s1","tool_input":{"command":"npm test"},"tool_response":{"stdout":[")";
  const std::string note = R"({"session_id":"s1","note":")";
  // The note's text ends in a two-byte character, an escaped one and an escaped surrogate pair.
  const std::string tail = "\u00e9\\u00e9\\ud83d\\ude00\"}";
  const auto note_cut = [&](std::size_t into_tail) { return note + pad(M - note.size() - into_tail) + tail; };
  struct Case {
    const char* what;
    std::string payload;
    json want;  // null: rejected
  };
  const std::vector<Case> cases{
      {"a long last text", last + "Done. " + big + "\"}",
       {{"session_id", "s1"}, {"hook_event_name", "Stop"}, {"last_assistant_message", ("Done. " + big).substr(0, M - last.size()) + "\u2026"}}},
      {"a long nested response after the command", nested + big + "\"]}}",
       {{"session_id", "s1"}, {"tool_input", {{"command", "npm test"}}}, {"tool_response", {{"stdout", {big.substr(0, M - nested.size()) + "\u2026"}}}}}},
      {"cut inside a key", note + pad(M - note.size() - 4) + R"(","ab":1})", {{"session_id", "s1"}, {"note", pad(M - note.size() - 4)}}},
      {"cut inside a number", note + pad(M - note.size() - 8) + R"(","n":12345})", {{"session_id", "s1"}, {"note", pad(M - note.size() - 8)}}},
      {"cut inside a character", note_cut(1), {{"session_id", "s1"}, {"note", pad(M - note.size() - 1) + "\u2026"}}},
      {"cut inside an escape", note_cut(6), {{"session_id", "s1"}, {"note", pad(M - note.size() - 6) + "\u00e9\u2026"}}},
      {"cut between a surrogate pair", note_cut(14), {{"session_id", "s1"}, {"note", pad(M - note.size() - 14) + "\u00e9\u00e9\u2026"}}},
      {"not an object", "[\"" + big + "\"]", nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    auto r = parse_report(head + c.payload.substr(0, M), error);
    if (c.want.is_null()) {
      EXPECT_FALSE(r) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << error;
    EXPECT_TRUE(r->shortened) << c.what;
    EXPECT_EQ(r->event, "Stop") << c.what;
    EXPECT_EQ(r->payload, c.want) << c.what;
  }
  // Broken but shorter than the cut: not the script's doing, so still refused.
  std::string error;
  EXPECT_FALSE(parse_report(head + R"({"session_id":"s1","note":"cut)", error));
}

// Bash results as Claude Code hands them to the detailed preset's hooks: a command that
// exits 0 reaches PostToolUse with its output (no exit code); one that exits non-zero is a
// failed tool call, PostToolUseFailure with an "Exit code" text.
TEST(ActivityCards, ABashCheckReadsTheOutcomeTheRealPayloadCarries) {
  const json run = {{"command", "npm test"}, {"description", "Run the tests"}};
  struct Case {
    const char* name;
    const char* event;
    json payload;
    json want;  // true, false or null (unknown)
  } cases[] = {
      {"passed", "PostToolUse",
       {{"tool_name", "Bash"}, {"tool_input", run},
        {"tool_response", {{"stdout", "12 passing"}, {"stderr", ""}, {"interrupted", false}, {"isImage", false}}}},
       true},
      {"failed", "PostToolUseFailure",
       {{"tool_name", "Bash"}, {"tool_input", run}, {"error", "Exit code 1\n3 failing"}, {"is_interrupt", false}},
       false},
      {"interrupted", "PostToolUse",
       {{"tool_name", "Bash"}, {"tool_input", run}, {"tool_response", {{"stdout", ""}, {"stderr", ""}, {"interrupted", true}}}},
       false},
      {"an exit code wins", "PostToolUse",
       {{"tool_name", "Bash"}, {"tool_input", run}, {"tool_response", {{"stdout", ""}, {"exit_code", 2}}}}, false},
      {"nothing to read", "PostToolUse", {{"tool_name", "Bash"}, {"tool_input", run}, {"tool_response", "done"}}, nullptr},
  };
  for (const Case& c : cases) {
    InboxReport r;
    r.event = c.event;
    r.payload = c.payload;
    r.payload["session_id"] = "s1";
    const ObservedEvent ev = observe(r, "detailed");
    ASSERT_TRUE(ev.check.has_value()) << c.name;
    EXPECT_EQ((*ev.check)["ok"], c.want) << c.name;
    EXPECT_EQ((*ev.check)["command"], "npm test") << c.name;
    EXPECT_FALSE(observe(r, "recommended").check.has_value()) << c.name;
  }
  // The detailed preset asks for both events, for Bash only.
  const json hooks = merge_hooks(json::object(), "detailed", kScript)["hooks"];
  for (const char* ev : {"PostToolUse", "PostToolUseFailure"}) {
    ASSERT_TRUE(hooks.contains(ev)) << hooks.dump();
    EXPECT_EQ(hooks[ev][0]["matcher"], "Bash");
  }
}

}  // namespace
}  // namespace tarn::backend::agent_activity
