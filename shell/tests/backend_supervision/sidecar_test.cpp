#include "backend_supervision/sidecar.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace tarn::backend_supervision {
namespace {

using testing::kExecutable;
using testing::TempDir;
using testing::write_file;
using L = SidecarLayout;

SidecarDirs dirs_in(const TempDir& tmp, bool with_x = true) {
  SidecarDirs dirs;
  dirs.resource_dir = tmp / "R";
  dirs.target_triple = "x86_64-unknown-linux-gnu";
  if (with_x) dirs.executable_dir = tmp / "X";
  return dirs;
}

TEST(Sidecar, CandidateListInPrecedenceOrder) {
  SidecarDirs dirs;
  dirs.resource_dir = std::string("/r");
  dirs.executable_dir = "/x";
  dirs.target_triple = "x86_64-pc-test";
  EXPECT_EQ(backend_candidates(dirs), (std::vector<Candidate>{
                                          {L::OneDir, "/r/tarn-backend-onedir/tarn-backend"},
                                          {L::OneFile, "/x/tarn-backend"},
                                          {L::OneFile, "/x/tarn-backend-x86_64-pc-test"},
                                          {L::OneFile, "/r/tarn-backend"},
                                          {L::OneFile, "/r/tarn-backend-x86_64-pc-test"},
                                          {L::OneFile, "/r/binaries/tarn-backend"},
                                          {L::OneFile, "/r/binaries/tarn-backend-x86_64-pc-test"},
                                      }));
  dirs.executable_dir.reset();
  dirs.target_triple = "aarch64-apple-darwin";
  dirs.host_triple = "x86_64-unknown-linux-gnu";
  EXPECT_EQ(backend_candidates(dirs), (std::vector<Candidate>{
                                          {L::OneDir, "/r/tarn-backend-onedir/tarn-backend"},
                                          {L::OneFile, "/r/tarn-backend"},
                                          {L::OneFile, "/r/tarn-backend-aarch64-apple-darwin"},
                                          {L::OneFile, "/r/binaries/tarn-backend"},
                                          {L::OneFile, "/r/binaries/tarn-backend-aarch64-apple-darwin"},
                                          {L::OneFile, "/r/tarn-backend-x86_64-unknown-linux-gnu"},
                                          {L::OneFile, "/r/binaries/tarn-backend-x86_64-unknown-linux-gnu"},
                                      }));
}

TEST(Sidecar, TargetTripleComesFromTheEnvironment) {
  ::unsetenv("TARGET");
  EXPECT_EQ(target_triple_from_environment("x86_64-unknown-linux-gnu"), "x86_64-unknown-linux-gnu");
  ::setenv("TARGET", "riscv64gc-unknown-linux-gnu", 1);
  EXPECT_EQ(target_triple_from_environment("x86_64-unknown-linux-gnu"), "riscv64gc-unknown-linux-gnu");
  ::setenv("TARGET", "bad\xff", 1);
  EXPECT_EQ(target_triple_from_environment("x86_64-unknown-linux-gnu"), "x86_64-unknown-linux-gnu");
  ::unsetenv("TARGET");
}

TEST(Sidecar, ExistingMeansRegularExecutableFileThroughLinks) {
  TempDir tmp;
  write_file(tmp / "exec", "x", kExecutable);
  write_file(tmp / "plain", "x");
  write_file(tmp / "other-x", "x", std::filesystem::perms::owner_read | std::filesystem::perms::others_exec);
  std::filesystem::create_symlink(tmp / "exec", tmp / "link");
  std::filesystem::create_symlink(tmp / "missing", tmp / "dangling");
  std::filesystem::create_directory(tmp / "dir");
  std::filesystem::permissions(tmp / "dir", kExecutable);
  EXPECT_TRUE(is_existing_candidate(tmp / "exec"));
  EXPECT_TRUE(is_existing_candidate(tmp / "link"));
  EXPECT_TRUE(is_existing_candidate(tmp / "other-x"));
  EXPECT_FALSE(is_existing_candidate(tmp / "plain"));
  EXPECT_FALSE(is_existing_candidate(tmp / "dangling"));
  EXPECT_FALSE(is_existing_candidate(tmp / "dir"));
  EXPECT_FALSE(is_existing_candidate(tmp / "absent"));
}

TEST(Sidecar, ChoiceFallsBackToOneFileAfterAOneDirFailure) {
  TempDir tmp;
  write_file(tmp / "R/tarn-backend-onedir/tarn-backend", "x", kExecutable);
  write_file(tmp / "X/tarn-backend", "x", kExecutable);
  write_file(tmp / "R/binaries/tarn-backend", "x");  // no execute bit: skipped
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };
  std::atomic<bool> onedir_failed{false};

  auto first = packaged_backend_choice(dirs_in(tmp), onedir_failed, sink);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Candidate{L::OneDir, tmp / "R/tarn-backend-onedir/tarn-backend"}));
  onedir_failed = true;
  auto second = packaged_backend_choice(dirs_in(tmp), onedir_failed, sink);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Candidate{L::OneFile, tmp / "X/tarn-backend"}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Resolved packaged backend sidecar (OneDir): " + (tmp / "R/tarn-backend-onedir/tarn-backend"),
                     "Resolved packaged backend sidecar (OneFile): " + (tmp / "X/tarn-backend"),
                 }));
  EXPECT_EQ(all_packaged_backend_paths(dirs_in(tmp)),
            (std::vector<std::string>{tmp / "R/tarn-backend-onedir/tarn-backend", tmp / "X/tarn-backend"}));

  std::filesystem::remove(tmp / "X/tarn-backend");
  auto only_onedir = packaged_backend_choice(dirs_in(tmp), onedir_failed, sink);
  ASSERT_TRUE(only_onedir);
  EXPECT_EQ(only_onedir->layout, L::OneDir);
}

TEST(Sidecar, NoBackendListsEveryCheckedPath) {
  TempDir tmp;
  std::vector<std::string> log;
  std::atomic<bool> onedir_failed{false};
  auto dirs = dirs_in(tmp, false);
  auto choice = packaged_backend_choice(dirs, onedir_failed, [&](const std::string& l) { log.push_back(l); });
  ASSERT_FALSE(choice);
  const std::string r = tmp / "R";
  const std::string expected = "Packaged backend sidecar not found. Checked: " + r +
                               "/tarn-backend-onedir/tarn-backend, " + r + "/tarn-backend, " + r +
                               "/tarn-backend-x86_64-unknown-linux-gnu, " + r + "/binaries/tarn-backend, " + r +
                               "/binaries/tarn-backend-x86_64-unknown-linux-gnu";
  EXPECT_EQ(choice.error(), expected);
  EXPECT_EQ(log, std::vector<std::string>{expected});

  dirs.resource_dir = fail("no resource directory");
  auto unresolved = packaged_backend_choice(dirs, onedir_failed, [&](const std::string& l) { log.push_back(l); });
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "no resource directory");
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(all_packaged_backend_paths(dirs).empty());
}

}  // namespace
}  // namespace tarn::backend_supervision
