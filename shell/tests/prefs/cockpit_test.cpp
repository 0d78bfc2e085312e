#include <gtest/gtest.h>

#include "prefs/cockpit.hpp"
#include "prefs_fixture.hpp"
#include "json_literal.hpp"

namespace tarn::prefs {
namespace {

using testing::J;

class CockpitTest : public PrefsTest {
 protected:
  std::string loaded_compact() {
    auto r = load_cockpit_prefs_internal(ctx_.data_dir);
    return r ? json::write_compact(to_json(*r)) : "error: " + r.error();
  }
  std::shared_ptr<platform::fake::FakeWindow> open_cockpit() {
    platform::WindowSpec spec;
    spec.label = "cockpit";
    spec.inner_size = {100, 100};
    EXPECT_TRUE(platform_.create_window(spec).ok());
    return platform_.window("cockpit");
  }
};

TEST_F(CockpitTest, LoadNormalisesModeAndOpacity) {
  struct Case {
    const char* file;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, R"({"expanded":false,"opacity":0.94,"pinned":true,"currentMode":"live","position":null})"},
      {"{}", R"({"expanded":false,"opacity":0.94,"pinned":true,"currentMode":"live","position":null})"},
      {R"({"opacity": 0.2, "currentMode": "  SandBox "})",
       R"({"expanded":false,"opacity":0.4,"pinned":true,"currentMode":"sandbox","position":null})"},
      {R"({"opacity": 3, "currentMode": "\u3000showcase\n", "expanded": true})",
       R"({"expanded":true,"opacity":1.0,"pinned":true,"currentMode":"showcase","position":null})"},
      {R"({"currentMode": "demo", "pinned": false, "position": {"x": 1, "y": -2}, "other": 1})",
       R"({"expanded":false,"opacity":0.94,"pinned":false,"currentMode":"live","position":{"x":1,"y":-2}})"},
      {R"({"currentMode": "", "position": null})",
       R"({"expanded":false,"opacity":0.94,"pinned":true,"currentMode":"live","position":null})"},
      {R"({"expanded": null})", "error: invalid type: null, expected a boolean"},
      {R"({"opacity": "0.5"})", "error: invalid type: string \"0.5\", expected f64"},
      {R"({"currentMode": null})", "error: invalid type: null, expected a string"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(absent)");
    if (c.file) write("cockpit_prefs.json", c.file);
    else std::filesystem::remove(file("cockpit_prefs.json"));
    const std::string got = loaded_compact();
    const std::string expected = c.expected;
    if (expected.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
  // The file itself is not rewritten by a load.
  write("cockpit_prefs.json", R"({"opacity": 0.2})");
  ASSERT_TRUE(load_cockpit_prefs_internal(ctx_.data_dir).ok());
  EXPECT_EQ(read("cockpit_prefs.json"), R"({"opacity": 0.2})");
}

TEST_F(CockpitTest, SaveClampsAndKeepsModeAndPosition) {
  write("cockpit_prefs.json", R"({"currentMode": "sandbox", "position": {"x": 3, "y": 4}, "opacity": 0.5})");
  ASSERT_TRUE(save_cockpit_prefs(ctx_, CockpitPrefsPayload{0.1, true, false}).ok());
  EXPECT_EQ(read("cockpit_prefs.json"),
            "{\n  \"expanded\": true,\n  \"opacity\": 0.4,\n  \"pinned\": false,\n  \"currentMode\": \"sandbox\",\n"
            "  \"position\": {\n    \"x\": 3,\n    \"y\": 4\n  }\n}");
  EXPECT_TRUE(platform_.calls_starting("cockpit.").empty());
}

TEST_F(CockpitTest, SaveOverAMalformedFileStartsFromDefaults) {
  write("cockpit_prefs.json", "{\"opacity\": ");
  ASSERT_TRUE(save_cockpit_prefs(ctx_, CockpitPrefsPayload{7, false, true}).ok());
  EXPECT_EQ(loaded_compact(), R"({"expanded":false,"opacity":1.0,"pinned":true,"currentMode":"live","position":null})");
}

TEST_F(CockpitTest, SaveAppliesPinnedAndStandardSizeToAnOpenCockpit) {
  auto cockpit = open_cockpit();
  ASSERT_TRUE(save_cockpit_prefs(ctx_, CockpitPrefsPayload{0.9, false, true}).ok());
  EXPECT_TRUE(cockpit->always_on_top());
  EXPECT_EQ(cockpit->logical_size(), (platform::LogicalSize{760, 430}));
  ASSERT_TRUE(save_cockpit_prefs(ctx_, CockpitPrefsPayload{0.9, false, false}).ok());
  EXPECT_FALSE(cockpit->always_on_top());

  cockpit->fail("set_size", "size refused");
  auto r = save_cockpit_prefs(ctx_, CockpitPrefsPayload{0.8, true, true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "size refused");
  EXPECT_EQ(loaded_compact(), R"({"expanded":true,"opacity":0.8,"pinned":true,"currentMode":"live","position":null})");
}

TEST_F(CockpitTest, DisplayPrefsAreStoredSortedAndBroadcastFromTheFile) {
  EXPECT_FALSE(load_cockpit_display_prefs_internal(ctx_.data_dir)->has_value());
  ASSERT_TRUE(save_cockpit_display_prefs(ctx_, json::Object{}).ok());
  EXPECT_EQ(read("cockpit_display_prefs.json"), "{}");
  ASSERT_EQ(platform_.events().size(), 1u);
  EXPECT_EQ(platform_.events()[0].target, "*");
  EXPECT_EQ(platform_.events()[0].name, "tarn://cockpit-display-prefs-changed");
  EXPECT_EQ(json::write_compact(platform_.events()[0].payload), R"({"prefs":{}})");

  ASSERT_TRUE(save_cockpit_display_prefs(ctx_, J(R"({"z": [1.0, {"b": 1, "a": null}], "a": "x"})")
                                                   .get<json::Object>())
                  .ok());
  EXPECT_EQ(read("cockpit_display_prefs.json"),
            "{\n  \"a\": \"x\",\n  \"z\": [\n    1.0,\n    {\n      \"a\": null,\n      \"b\": 1\n    }\n  ]\n}");
  EXPECT_EQ(json::write_compact(platform_.events().back().payload), R"({"prefs":{"a":"x","z":[1.0,{"a":null,"b":1}]}})");

  write("cockpit_display_prefs.json", "[1]");
  auto bad = load_cockpit_display_prefs_internal(ctx_.data_dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().substr(0, 33), "invalid type: sequence, expected ") << bad.error();
}

TEST_F(CockpitTest, FailedBroadcastFailsTheSaveButKeepsTheFile) {
  platform_.fail("emit", "event bus down");
  auto r = save_cockpit_display_prefs(ctx_, J(R"({"k": 1})").get<json::Object>());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "event bus down");
  EXPECT_EQ(read("cockpit_display_prefs.json"), "{\n  \"k\": 1\n}");
}

TEST_F(CockpitTest, EmitWithoutAFileSendsNothing) {
  ASSERT_TRUE(emit_cockpit_display_prefs_changed(ctx_).ok());
  ASSERT_TRUE(emit_cockpit_project_scope_changed(ctx_).ok());
  EXPECT_TRUE(platform_.events().empty());
  write("cockpit_project_scope.json", "{\"mode\": 1}");
  EXPECT_FALSE(emit_cockpit_project_scope_changed(ctx_).ok());
  EXPECT_TRUE(platform_.events().empty());
}

TEST_F(CockpitTest, ProjectScopeRoundTripAndBroadcast) {
  EXPECT_FALSE(load_cockpit_project_scope_internal(ctx_.data_dir)->has_value());
  CockpitProjectScope scope;
  scope.project_name = "alpha";
  ASSERT_TRUE(save_cockpit_project_scope(ctx_, scope).ok());
  EXPECT_EQ(read("cockpit_project_scope.json"),
            "{\n  \"mode\": null,\n  \"projectName\": \"alpha\",\n  \"appMode\": null\n}");
  ASSERT_EQ(platform_.events().size(), 1u);
  EXPECT_EQ(platform_.events()[0].name, "tarn://cockpit-project-scope-changed");
  EXPECT_EQ(json::write_compact(platform_.events()[0].payload),
            R"({"scope":{"appMode":null,"mode":null,"projectName":"alpha"}})");
  EXPECT_EQ(**load_cockpit_project_scope_internal(ctx_.data_dir), scope);
}

}  // namespace
}  // namespace tarn::prefs
