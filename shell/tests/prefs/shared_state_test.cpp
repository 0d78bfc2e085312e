#include <gtest/gtest.h>
#include <sys/stat.h>

#include "prefs/app_mode.hpp"
#include "prefs/assistant_context.hpp"
#include "prefs/cockpit.hpp"
#include "prefs/evidence.hpp"
#include "prefs_fixture.hpp"
#include "json_literal.hpp"

namespace tarn::prefs {
namespace {

using testing::J;

using SharedStateTest = PrefsTest;

TEST_F(SharedStateTest, SetAppModeStoresAndBroadcastsTheNormalisedMode) {
  write("cockpit_prefs.json", R"({"opacity": 0.5, "position": {"x": 1, "y": 2}})");
  struct Case {
    const char* given;
    const char* stored;
  };
  for (const Case& c : {Case{"  SHOWCASE ", "showcase"}, Case{"demo", "live"}, Case{"\tSandbox", "sandbox"}}) {
    platform_.clear_events();
    ASSERT_TRUE(set_app_mode(ctx_, c.given).ok());
    auto prefs = load_cockpit_prefs_internal(ctx_.data_dir);
    ASSERT_TRUE(prefs.ok());
    EXPECT_EQ(prefs->current_mode, c.stored);
    EXPECT_EQ(prefs->opacity, 0.5);
    EXPECT_EQ(prefs->position, (CockpitPosition{1, 2}));
    ASSERT_EQ(platform_.events().size(), 1u);
    EXPECT_EQ(platform_.events()[0].name, "tarn://app-mode-changed");
    EXPECT_EQ(platform_.events()[0].payload, J((std::string(R"({"mode": ")") + c.stored + "\"}").c_str()));
  }
}

TEST_F(SharedStateTest, SetAppModeOverAMalformedFileRewritesDefaults) {
  write("cockpit_prefs.json", "not json");
  ASSERT_TRUE(set_app_mode(ctx_, "sandbox").ok());
  EXPECT_EQ(read("cockpit_prefs.json"),
            "{\n  \"expanded\": false,\n  \"opacity\": 0.94,\n  \"pinned\": true,\n  \"currentMode\": \"sandbox\",\n"
            "  \"position\": null\n}");
}

TEST_F(SharedStateTest, SetAppModeFailures) {
  platform_.fail("emit", "no bus");
  auto r = set_app_mode(ctx_, "showcase");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no bus");
  EXPECT_EQ(load_cockpit_prefs_internal(ctx_.data_dir)->current_mode, "showcase");  // written before the event

  platform_.clear_events();
  ctx_.data_dir = []() -> Result<std::filesystem::path> { return fail("Permission denied"); };
  r = set_app_mode(ctx_, "live");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Permission denied");
  EXPECT_TRUE(platform_.events().empty());
}

TEST_F(SharedStateTest, GhostSourceEvidenceStore) {
  EXPECT_EQ(json::write_compact(*load_ghost_source_evidence(ctx_.data_dir)), R"({"records":{},"version":1})");
  EXPECT_FALSE(std::filesystem::exists(file("ghost_source_evidence.json")));
  ASSERT_TRUE(save_ghost_source_evidence(ctx_.data_dir, "x").ok());
  EXPECT_EQ(read("ghost_source_evidence.json"), "\"x\"");
  EXPECT_EQ(*load_ghost_source_evidence(ctx_.data_dir), json::Value("x"));
  write("ghost_source_evidence.json", "{");
  EXPECT_FALSE(load_ghost_source_evidence(ctx_.data_dir).ok());
  EXPECT_TRUE(platform_.events().empty());
}

TEST_F(SharedStateTest, ReadSourceEvidenceFile) {
  const std::string limit_file = (dir_.path() / "limit.json").string();
  std::string exact(kSourceEvidenceMaxBytes, ' ');
  exact.replace(0, 6, "[1, 2]");
  write("limit.json", exact);
  write("over.json", exact + " ");
  write("list.json", "[1, 2]\n");
  write("bad.json", "[1,");
  std::filesystem::create_directory(file("folder"));
  std::filesystem::create_symlink(file("list.json"), file("link.json"));
  // Outside the open folder: a secrets file, a link into it, and a FIFO that must not block.
  std::filesystem::create_directory(file("open"));
  write("open/ok.json", "[3]");
  write("private.json", "{\"auths\": {}}");
  std::filesystem::create_symlink(file("private.json"), file("open/escape.json"));
  std::filesystem::create_symlink(file("open/ok.json"), file("inside-link.json"));
  ASSERT_EQ(::mkfifo(file("open/fifo.json").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string expected;  // compact value, or the error text
  };
  const Case cases[] = {
      {"   ", kEvidencePathRequired},
      {"", kEvidencePathRequired},
      {file("folder").string(), kEvidencePathNotFile},
      {file("missing.json").string(), kEvidencePathNotFile},
      {file("over.json").string(), kEvidenceTooLarge},
      {limit_file, "[1,2]"},
      {"  " + file("list.json").string() + "\n", "[1,2]"},
      {file("link.json").string(), "[1,2]"},
      {file("open/ok.json").string(), "[3]"},
      {file("inside-link.json").string(), "[3]"},  // a link from outside to a file inside
      {file("open/../private.json").string(), kEvidenceOutsideFolders},
      {file("open/escape.json").string(), kEvidenceOutsideFolders},
      {file("open/fifo.json").string(), kEvidencePathNotFile},
  };
  const std::vector<std::filesystem::path> everything{dir_.path()};
  for (const auto& c : cases) {
    const bool narrow = c.path.find("open") != std::string::npos || c.path.find("inside-link") != std::string::npos;
    auto r = read_ghost_source_evidence_file(c.path, narrow ? std::vector<std::filesystem::path>{file("open")} : everything);
    EXPECT_EQ(r ? json::write_compact(*r) : r.error(), c.expected) << c.path;
  }
  EXPECT_EQ(read_ghost_source_evidence_file(file("list.json").string(), {}).error(), kEvidenceOutsideFolders);
  auto bad = read_ghost_source_evidence_file(file("bad.json").string(), everything);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();
}

TEST(AssistantContext, HoldsTheLastSnapshotAndBroadcastsIt) {
  platform::fake::FakePlatform platform;
  AssistantContextState state;
  EXPECT_TRUE(load_assistant_context_snapshot(state)->is_null());
  ASSERT_TRUE(set_assistant_context_snapshot(state, &platform, J(R"({"page": "alerts"})")).ok());
  EXPECT_EQ(*load_assistant_context_snapshot(state), J(R"({"page": "alerts"})"));
  ASSERT_EQ(platform.events().size(), 1u);
  EXPECT_EQ(platform.events()[0].target, "*");
  EXPECT_EQ(platform.events()[0].name, "tarn://assistant-context-snapshot");
  EXPECT_EQ(platform.events()[0].payload, J(R"({"page": "alerts"})"));

  platform.fail("emit", "no bus");
  auto r = set_assistant_context_snapshot(state, &platform, json::Value(nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no bus");
  EXPECT_TRUE(load_assistant_context_snapshot(state)->is_null());  // stored before the event

  state.lock().mark_broken();
  EXPECT_EQ(load_assistant_context_snapshot(state).error(), kAssistantContextPoisoned);
  EXPECT_EQ(set_assistant_context_snapshot(state, &platform, 1).error(), kAssistantContextPoisoned);
}

}  // namespace
}  // namespace tarn::prefs
