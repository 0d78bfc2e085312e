#include "app/resource_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace tarn::app {
namespace {

TEST(ResourceDir, BuildTreeAndInstalledCopy) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "build/shell");
  std::filesystem::create_directories(tmp / "prefix/bin");
  std::filesystem::create_symlink(tmp / "build/shell", tmp / "via-link");
  const std::string build_res = tmp / "build/shell/resources";
  EXPECT_EQ(resource_dir_for(tmp / "build/shell", tmp / "build/shell", build_res), build_res);
  EXPECT_EQ(resource_dir_for(tmp / "via-link", tmp / "build/shell", build_res), build_res);
  EXPECT_EQ(resource_dir_for(tmp / "prefix/bin", tmp / "build/shell", build_res), tmp / "prefix/lib/tarn-monitor");
}

TEST(ResourceDir, SidecarFoldersOfTheRunningProgram) {
  auto dirs = sidecar_dirs(std::string("/opt/tarn/bin/tarn-monitor-desktop-gtk"), std::nullopt);
  ASSERT_TRUE(dirs.resource_dir);
  EXPECT_EQ(*dirs.resource_dir, "/opt/tarn/lib/tarn-monitor");
  EXPECT_EQ(dirs.executable_dir, "/opt/tarn/bin");
  EXPECT_FALSE(dirs.host_triple.empty());

  auto unknown = sidecar_dirs(std::nullopt, std::nullopt);
  EXPECT_FALSE(unknown.executable_dir);
  EXPECT_FALSE(unknown.resource_dir);
  auto overridden = sidecar_dirs(std::nullopt, std::string("/r"));
  ASSERT_TRUE(overridden.resource_dir);
  EXPECT_EQ(*overridden.resource_dir, "/r");
}

}  // namespace
}  // namespace tarn::app
