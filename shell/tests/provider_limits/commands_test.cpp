// The provider limit commands as the pages call them.
#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "provider_limits/commands.hpp"
#include "provider_limits/policy.hpp"
#include "temp_dir.hpp"

namespace tarn::provider_limits {
namespace {

// The steps share one directory and run in order, so an answer depends on the saves before it;
// moving a step changes what later ones should expect.
TEST(ProviderLimitCommands, Script) {
  testing::TempDir dir;
  testing::FakeBackend backend;
  prefs::BreakableLock lock;
  ProviderStateEnv env;
  env.data_dir = [&]() -> Result<std::filesystem::path> { return dir.path(); };
  env.api_base = [&]() -> Result<std::string> { return "http://127.0.0.1:" + std::to_string(backend.port()); };
  env.local_token = [] { return std::string("tok"); };
  env.write_lock = &lock;
  commands::CommandTable table;
  register_provider_limit_commands(table, env);
  EXPECT_EQ(table.names(),
            (std::vector<std::string>{"load_provider_state", "load_provider_state_with_revision", "save_provider_state"}));

  // Turns success and failure into one comparable string. A successful answer is JSON, so a
  // revision comes back with its quotes.
  auto call = [&](const std::string& name, const std::string& args) {
    auto r = table.dispatch(name, json::parse(args).value());
    return r ? json::write_compact(*r) : "error: " + r.error();
  };
  // Stands for a state without limits. A document holding only `theme` has the same revision,
  // which is why the first save answers with it.
  const std::string empty_revision = policy_revision(json::Value(nullptr));
  const std::string daily_revision = policy_revision(json::parse(R"({"limits": {"daily": 5}})").value());
  struct Step {
    const char* command;
    std::string args;
    std::string answer;
  };
  // Loading accepts ` Showcase ` or `SHOWCASE`, but saving needs the exact mode. The theme save
  // needs no base revision because it leaves the limits alone. Adding a daily limit with a null
  // base is refused as a conflict; the same change with the current revision passes and returns
  // the new one. The last load no longer shows the theme, since a save replaces the whole
  // document.
  const Step steps[] = {
      {"load_provider_state", R"({"mode": " Showcase "})", "null"},
      {"load_provider_state", "{}", "error: command load_provider_state missing required key mode"},
      {"load_provider_state_with_revision", R"({"mode": "showcase"})",
       R"({"policy_revision":")" + empty_revision + R"(","state":null})"},
      {"save_provider_state", R"({"mode": "showcase", "state": {"theme": "x"}})", '"' + empty_revision + '"'},
      {"save_provider_state", R"({"mode": " Showcase ", "state": {}})", "error: Invalid provider settings mode"},
      {"save_provider_state", R"({"mode": "showcase"})", "error: command save_provider_state missing required key state"},
      {"save_provider_state", R"({"mode": "showcase", "state": {"limits": {"daily": 5}}, "basePolicyRevision": 5})",
       "error: invalid args `basePolicyRevision` for command `save_provider_state`: invalid type: integer `5`, "
       "expected a string"},
      {"save_provider_state", R"({"mode": "showcase", "state": {"limits": {"daily": 5}}, "basePolicyRevision": null})",
       "error: Limits changed in another Tarn window. Nothing was saved natively; reopen this window to review the "
       "current limits."},
      {"save_provider_state",
       R"({"mode": "showcase", "state": {"limits": {"daily": 5}}, "basePolicyRevision": ")" + empty_revision + "\"}",
       '"' + daily_revision + '"'},
      {"load_provider_state_with_revision", R"({"mode": "SHOWCASE"})",
       R"({"policy_revision":")" + daily_revision + R"(","state":{"limits":{"daily":5}}})"},
  };
  for (const auto& s : steps) EXPECT_EQ(call(s.command, s.args), s.answer) << s.command << " " << s.args;
  // Just the accepted limits change asks the backend; the loads, the theme save and the refused
  // saves must not.
  EXPECT_EQ(backend.requests().size(), 1u);
}

}  // namespace
}  // namespace tarn::provider_limits
