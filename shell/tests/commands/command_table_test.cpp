#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "commands/command_names.hpp"
#include "commands/command_table.hpp"

namespace tarn::commands {
namespace {

using json::Value;

struct Spot {
  double x = 0, y = 0;
  static constexpr std::string_view kRecordName = "Spot";
};
void decode_fields(json::RecordDecoder& d, Spot& s) { d.required("x", s.x).required("y", s.y); }

// A table shaped like the real commands, recording what each handler received.
struct Fixture {
  CommandTable table;
  std::vector<std::string> calls;

  Fixture() {
    table.add(
        "resize_cockpit",
        [this](std::optional<double> width, double height, std::optional<std::string> placement) -> Result<void> {
          calls.push_back((width ? std::to_string(*width) : "-") + "|" + std::to_string(height) + "|" +
                          placement.value_or("-"));
          return {};
        },
        arg<std::optional<double>>("width"), arg<double>("height"), arg<std::optional<std::string>>("placement"));
    table.add(
        "send_native_notification",
        [this](std::string title, std::optional<std::string> body) -> Result<Value> {
          calls.push_back(title + "|" + body.value_or("-"));
          return Value{{"ok", true}};
        },
        arg<std::string>("title"), arg<std::optional<std::string>>("body"));
    table.add(
        "set_background_monitoring",
        [this](bool enabled) -> Result<void> {
          calls.push_back(enabled ? "on" : "off");
          return {};
        },
        arg<bool>("enabled"));
    table.add(
        "save_provider_state",
        [this](std::string mode, Value state, std::optional<std::string> base) -> Result<std::string> {
          calls.push_back(mode + "|" + json::write_compact(state) + "|" + base.value_or("-"));
          if (mode == "bad") return fail("Limits save refused: plain text");
          return std::string("rev-1");
        },
        arg<std::string>("mode"), arg<Value>("state"), arg<std::optional<std::string>>("basePolicyRevision"));
    table.add(
        "save_spot",
        [this](Spot s) -> Result<json::OrderedValue> {
          calls.push_back(std::to_string(s.x));
          json::OrderedValue o;
          o["y"] = s.y;
          o["x"] = s.x;
          return o;
        },
        arg<Spot>("prefs"));
    table.add(
        "save_cockpit_display_prefs",
        [this](std::map<std::string, Value> prefs) -> Result<void> {
          calls.push_back(std::to_string(prefs.size()));
          return {};
        },
        arg<std::map<std::string, Value>>("prefs"));
    table.add("explode", []() -> Result<void> { throw std::runtime_error("boom"); });
  }
};

TEST(CommandDispatch, DecodesArgumentsAndRejectsWithTheExactTexts) {
  struct Case {
    std::string command;
    std::string args;
    std::string call;   // what the handler saw; empty: must not run
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"resize_cockpit", R"({"height":300})", "-|300.000000|-", ""},
      {"resize_cockpit", R"({"height":300.0,"width":null,"extra":[1]})", "-|300.000000|-", ""},
      {"resize_cockpit", R"({"height":1,"width":2.5,"placement":"top"})", "2.500000|1.000000|top", ""},
      {"resize_cockpit", R"({"width":10})", "", "command resize_cockpit missing required key height"},
      {"resize_cockpit", R"({"height":"300"})", "",
       "invalid args `height` for command `resize_cockpit`: invalid type: string \"300\", expected f64"},
      {"resize_cockpit", R"({"height":null})", "",
       "invalid args `height` for command `resize_cockpit`: invalid type: null, expected f64"},
      // The first failing argument in row order is the one reported.
      {"resize_cockpit", R"({"width":"x"})", "",
       "invalid args `width` for command `resize_cockpit`: invalid type: string \"x\", expected f64"},
      {"resize_cockpit", "null", "", "command resize_cockpit missing required key height"},
      {"send_native_notification", R"({"title":"t","body":null})", "t|-", ""},
      {"send_native_notification", R"({"body":"b"})", "", "command send_native_notification missing required key title"},
      {"send_native_notification", R"({"title":null})", "",
       "invalid args `title` for command `send_native_notification`: invalid type: null, expected a string"},
      {"set_background_monitoring", R"({"enabled":false})", "off", ""},
      {"set_background_monitoring", R"({"enabled":1})", "",
       "invalid args `enabled` for command `set_background_monitoring`: invalid type: integer `1`, expected a boolean"},
      {"save_provider_state", R"({"mode":"live","state":null})", "live|null|-", ""},
      {"save_provider_state", R"({"mode":"live","state":{"a":1},"basePolicyRevision":"r0"})", "live|{\"a\":1}|r0", ""},
      {"save_provider_state", R"({"mode":"live"})", "", "command save_provider_state missing required key state"},
      {"save_provider_state", R"({"mode":"bad","state":1})", "bad|1|-", "Limits save refused: plain text"},
      {"save_spot", R"({"prefs":{"x":1,"y":2}})", "1.000000", ""},
      {"save_spot", R"({"prefs":{"x":1}})", "", "invalid args `prefs` for command `save_spot`: missing field `y`"},
      {"save_spot", R"({"prefs":"x"})", "",
       "invalid args `prefs` for command `save_spot`: invalid type: string \"x\", expected struct Spot"},
      {"save_cockpit_display_prefs", R"({"prefs":{"a":1,"b":{}}})", "2", ""},
      {"save_cockpit_display_prefs", R"({"prefs":[]})", "",
       "invalid args `prefs` for command `save_cockpit_display_prefs`: invalid type: sequence, expected a map"},
      {"Resize_cockpit", R"({"height":1})", "", "Command Resize_cockpit not found"},
      {"explode", "{}", "", "boom"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.table.dispatch(c.command, json::parse(c.args).value());
    EXPECT_EQ(r.ok(), c.error.empty()) << c.command << " " << c.args;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.error) << c.command << " " << c.args;
    }
    EXPECT_EQ(f.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.command << " " << c.args;
  }
}

TEST(CommandDispatch, SerialisesResultsAsJson) {
  Fixture f;
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"resize_cockpit", R"({"height":1})"}, "null"},
      {{"send_native_notification", R"({"title":"t"})"}, R"({"ok":true})"},
      {{"save_provider_state", R"({"mode":"live","state":1})"}, R"("rev-1")"},
      {{"save_spot", R"({"prefs":{"x":1,"y":2}})"}, R"({"x":1.0,"y":2.0})"},
  };
  for (const auto& [call, answer] : cases) {
    auto r = f.table.dispatch(call.first, json::parse(call.second).value());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(json::write_compact(r.value()), answer) << call.first;
  }
}

TEST(CommandTable, RefusesADuplicateNameAndListsNames) {
  Fixture f;
  EXPECT_THROW(f.table.add("explode", []() -> Result<void> { return {}; }), std::logic_error);
  auto names = f.table.names();
  EXPECT_EQ(names.size(), 7u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(f.table.contains("save_spot"));
  EXPECT_FALSE(f.table.contains("save_Spot"));
}

// A deferred command keeps its completion and answers later; one that throws before handing it
// on answers at once, and a caller that needs the answer now is refused rather than left waiting.
TEST(CommandDispatch, DeferredCommandsAnswerThroughTheirCompletion) {
  CommandTable table;
  std::vector<Completion> kept;
  table.add_deferred("slow", [&](const Value& args, Completion done) {
    if (args.contains("explode")) throw std::runtime_error("no worker");
    kept.push_back(std::move(done));
  });
  table.add("quick", []() -> Result<Value> { return Value(1); });

  std::vector<Result<Value>> later;
  const Completion collect = [&](Result<Value> r) { later.push_back(std::move(r)); };
  EXPECT_FALSE(table.dispatch("slow", Value::object(), collect).has_value());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(later.empty());
  kept.front()(Value("inspected"));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.front().value(), "inspected");

  auto thrown = table.dispatch("slow", Value{{"explode", true}}, collect);
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(thrown->error(), "no worker");
  auto now = table.dispatch("quick", Value::object(), collect);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->value(), 1);
  EXPECT_EQ(table.dispatch("slow", Value::object()).error(), "command slow answers later and cannot be called here");
  EXPECT_EQ(table.dispatch("nope", Value::object(), collect)->error(), "Command nope not found");
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_THROW(table.add_deferred("quick", [](const Value&, Completion) {}), std::logic_error);
}

TEST(CommandNames, DistinctSnakeCaseNames) {
  std::set<std::string_view> unique(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(unique.size(), kCommandNames.size());
  for (auto n : kCommandNames) {
    EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << n;
  }
  EXPECT_TRUE(unique.contains("hide_ghost_window_cmd"));
  EXPECT_TRUE(unique.contains("resize_assistant"));
}

}  // namespace
}  // namespace tarn::commands
