// The surfaces' preference store over real files: a move over a file that cannot be read keeps
// that file aside instead of losing it.
#include "surfaces/prefs_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fake/fake_platform.hpp"
#include "temp_dir.hpp"

namespace tarn::surfaces {
namespace {

TEST(PrefsSurfaceStore, AMoveOverAnUnreadableFileKeepsTheOldFileAside) {
  testing::TempDir dir;
  platform::fake::FakePlatform platform;
  std::vector<std::string> log;
  PrefsSurfaceStore store({[&]() -> Result<std::filesystem::path> { return dir.path(); }, &platform},
                          [&](const std::string& line) { log.push_back(line); });
  struct Case {
    const char* file;
    std::function<Result<void>()> store;
  };
  const Case cases[] = {
      {"halo_prefs.json", [&] { return store.store_halo_position({10, 20}); }},
      {"ghost_prefs.json", [&] { return store.store_ghost_position({10, 20}); }},
      {"cockpit_prefs.json", [&] { return store.store_cockpit_position(LogicalPoint{10, 20}); }},
  };
  for (const auto& c : cases) {
    const std::string broken = "{\"gaugeCount\": 2, \"position\": ";  // a crash cut it short
    testing::write_file(dir / c.file, broken);
    log.clear();
    ASSERT_TRUE(c.store().ok()) << c.file;
    EXPECT_EQ(testing::read_file(dir / (std::string(c.file) + ".unreadable")), broken) << c.file;
    EXPECT_NE(testing::read_file(dir / c.file).find("\"x\": 10"), std::string::npos) << c.file;
    ASSERT_EQ(log.size(), 1U) << c.file;
    EXPECT_NE(log[0].find("kept as"), std::string::npos) << log[0];
    log.clear();
    ASSERT_TRUE(c.store().ok());
    EXPECT_TRUE(log.empty()) << "a readable file is simply updated";
  }
}

}  // namespace
}  // namespace tarn::surfaces
