// The preference commands as the pages call them: argument keys, decoding errors and the JSON
// answers, run as one script against one data directory.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/command_names.hpp"
#include "prefs/commands.hpp"
#include "prefs_fixture.hpp"

namespace tarn::prefs {
namespace {

class PrefsCommandsTest : public PrefsTest {
 protected:
  PrefsCommandsTest() { register_preference_commands(table_, ctx_, assistant_); }
  // The compact answer, or "error: " and the rejection text.
  std::string call(const std::string& name, const std::string& args) {
    auto r = table_.dispatch(name, json::parse(args).value());
    return r ? json::write_compact(*r) : "error: " + r.error();
  }

  commands::CommandTable table_;
  AssistantContextState assistant_;
};

TEST_F(PrefsCommandsTest, RegistersThePreferenceCommands) {
  const std::vector<std::string> expected = {
      "load_assistant_context_snapshot", "load_cockpit_display_prefs", "load_cockpit_prefs",
      "load_cockpit_project_scope", "load_ghost_prefs", "load_ghost_source_evidence", "load_halo_prefs",
      "read_ghost_source_evidence_file", "save_cockpit_display_prefs", "save_cockpit_prefs",
      "save_cockpit_project_scope", "save_ghost_prefs", "save_ghost_source_evidence", "save_halo_prefs",
      "set_app_mode", "set_assistant_context_snapshot"};
  EXPECT_EQ(table_.names(), expected);
  for (const auto& name : expected) {
    EXPECT_NE(std::find(commands::kCommandNames.begin(), commands::kCommandNames.end(), name),
              commands::kCommandNames.end())
        << name;
  }
}

TEST_F(PrefsCommandsTest, Script) {
  write("list.json", "[1, 2]");
  struct Step {
    const char* command;
    std::string args;
    std::string answer;
  };
  const std::string halo_default =
      R"({"gaugeCount":1,"gauges":[{"family":"global","option":"budgetPressure"}],"position":null,"size":null})";
  const Step steps[] = {
      {"load_halo_prefs", "{}", halo_default},
      {"save_halo_prefs", R"({"prefs": {"gaugeCount": 2, "gaugeBinding": "b", "size": {"width": 1, "height": 2}}})",
       "null"},
      {"load_halo_prefs", "{}",
       R"({"gaugeBinding":"b","gaugeCount":2,"gauges":[{"family":"global","option":"budgetPressure"}],"position":null,"size":{"height":2.0,"width":1.0}})"},
      {"save_halo_prefs", "{}", "error: command save_halo_prefs missing required key prefs"},
      {"save_halo_prefs", R"({"prefs": null})",
       "error: invalid args `prefs` for command `save_halo_prefs`: invalid type: null, expected struct HaloPrefs"},
      {"save_halo_prefs", R"({"prefs": {"gaugeCount": 300}})",
       "error: invalid args `prefs` for command `save_halo_prefs`: invalid value: integer `300`, expected u8"},

      {"load_ghost_prefs", "{}", R"({"position":null,"size":null,"visibleLines":null})"},
      {"save_ghost_prefs", R"({"prefs": {"position": {"x": -20, "y": 40}}})", "null"},
      {"save_ghost_prefs", R"({"prefs": {"size": {"width": 320, "height": 200}, "theme": "dark"}, "extra": 1})", "null"},
      {"load_ghost_prefs", "{}",
       R"({"position":{"x":-20,"y":40},"size":{"height":200.0,"width":320.0},"theme":"dark","visibleLines":null})"},
      {"save_ghost_prefs", R"({"prefs": {"visibleLines": "a"}})",
       "error: invalid args `prefs` for command `save_ghost_prefs`: invalid type: string \"a\", expected a sequence"},

      {"load_cockpit_prefs", "{}",
       R"({"currentMode":"live","expanded":false,"opacity":0.94,"pinned":true,"position":null})"},
      {"save_cockpit_prefs", R"({"prefs": {"opacity": 2, "expanded": true, "pinned": false}})", "null"},
      {"load_cockpit_prefs", "{}",
       R"({"currentMode":"live","expanded":true,"opacity":1.0,"pinned":false,"position":null})"},
      {"save_cockpit_prefs", R"({"prefs": {"opacity": 1, "expanded": true}})",
       "error: invalid args `prefs` for command `save_cockpit_prefs`: missing field `pinned`"},
      {"set_app_mode", R"({"mode": " SHOWCASE "})", "null"},
      {"load_cockpit_prefs", "{}",
       R"({"currentMode":"showcase","expanded":true,"opacity":1.0,"pinned":false,"position":null})"},
      {"set_app_mode", R"({"mode": 1})",
       "error: invalid args `mode` for command `set_app_mode`: invalid type: integer `1`, expected a string"},

      {"load_cockpit_display_prefs", "{}", "null"},
      {"save_cockpit_display_prefs", R"({"prefs": {"b": 1, "a": {}}})", "null"},
      {"load_cockpit_display_prefs", "{}", R"({"a":{},"b":1})"},
      {"save_cockpit_display_prefs", R"({"prefs": [1]})",
       "error: invalid args `prefs` for command `save_cockpit_display_prefs`: invalid type: sequence, expected a map"},
      {"load_cockpit_project_scope", "{}", "null"},
      {"save_cockpit_project_scope", R"({"scope": {"projectName": "alpha", "other": 1}})", "null"},
      {"load_cockpit_project_scope", "{}", R"({"appMode":null,"mode":null,"projectName":"alpha"})"},
      {"save_cockpit_project_scope", R"({"prefs": {}})",
       "error: command save_cockpit_project_scope missing required key scope"},

      {"load_ghost_source_evidence", "{}", R"({"records":{},"version":1})"},
      {"save_ghost_source_evidence", "{}", "error: command save_ghost_source_evidence missing required key store"},
      {"save_ghost_source_evidence", R"({"store": null})", "null"},
      {"load_ghost_source_evidence", "{}", "null"},
      {"read_ghost_source_evidence_file", R"({"path": ")" + file("list.json").string() + R"("})", "[1,2]"},
      {"read_ghost_source_evidence_file", R"({"path": " "})", "error: source evidence path is required"},

      {"load_assistant_context_snapshot", "{}", "null"},
      {"set_assistant_context_snapshot", R"({"snapshot": {"page": "alerts"}})", "null"},
      {"load_assistant_context_snapshot", R"({"ignored": true})", R"({"page":"alerts"})"},
      {"set_assistant_context_snapshot", "{}",
       "error: command set_assistant_context_snapshot missing required key snapshot"},
  };
  for (const auto& s : steps) EXPECT_EQ(call(s.command, s.args), s.answer) << s.command << " " << s.args;

  EXPECT_EQ(platform_.event_names(),
            (std::vector<std::string>{"tarn://app-mode-changed", "tarn://cockpit-display-prefs-changed",
                                      "tarn://cockpit-project-scope-changed", "tarn://assistant-context-snapshot"}));
}

}  // namespace
}  // namespace tarn::prefs
