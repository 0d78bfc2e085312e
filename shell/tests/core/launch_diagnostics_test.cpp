#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "core/launch_diagnostics.hpp"
#include "temp_dir.hpp"

namespace tarn::core {
namespace {

using tarn::testing::read_file;
using tarn::testing::TempDir;
using tarn::testing::write_file;
namespace fs = std::filesystem;

TEST(DiagnosticLine, RightAlignsTheElapsedTimeInSixCharacters) {
  const std::vector<std::tuple<std::uint64_t, std::string, std::string>> cases = {
      {12, "Desktop shell setup started.", "[+    12ms] Desktop shell setup started.\n"},
      {5, "m", "[+     5ms] m\n"},
      {0, "", "[+     0ms] \n"},
      {123456, "x", "[+123456ms] x\n"},
      {1234567, "x", "[+1234567ms] x\n"},
      {7, "two\nlines", "[+     7ms] two\nlines\n"},
  };
  for (const auto& [ms, message, line] : cases) EXPECT_EQ(format_diagnostic_line(ms, message), line);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(elapsed_ms(t0, t0 + std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(elapsed_ms(t0 + std::chrono::seconds(1), t0), 0u);
}

TEST(RotatedName, StemPrevAndExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/launcher.log", "/d/launcher.prev.log"},
      {"/d/backend.stdout.log", "/d/backend.stdout.prev.log"},
      {"/d/plain", "/d/plain.prev"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rotated_log_name(in), fs::path(out));
}

class LauncherLog : public ::testing::Test {
 protected:
  TempDir tmp;
  AppDataLocation where{tmp.path(), "dev.example.test"};
  fs::path dir = tmp.path() / "dev.example.test";
};

TEST_F(LauncherLog, FirstRunStartsEmptyWithoutPrevThenAppendsLines) {
  reset_launch_diagnostics(where);
  EXPECT_TRUE(fs::exists(dir / "launcher.log"));
  EXPECT_EQ(read_file(dir / "launcher.log"), "");
  EXPECT_FALSE(fs::exists(dir / "launcher.prev.log"));
  append_launch_diagnostic(where, "Desktop shell setup started.");
  append_launch_diagnostic(where, "second");
  EXPECT_TRUE(std::regex_match(read_file(dir / "launcher.log"),
                               std::regex(R"(\[\+ {5}\dms\] Desktop shell setup started\.\n\[\+ *\d+ms\] second\n)")))
      << read_file(dir / "launcher.log");
}

TEST_F(LauncherLog, RotationKeepsOneGenerationOfNonEmptyLogs) {
  fs::create_directories(dir);
  write_file(dir / "launcher.log", "");
  write_file(dir / "launcher.prev.log", "older");
  reset_launch_diagnostics(where);
  EXPECT_EQ(read_file(dir / "launcher.prev.log"), "older");  // an empty log is not rotated

  write_file(dir / "launcher.log", "previous run\n");
  reset_launch_diagnostics(where);
  EXPECT_EQ(read_file(dir / "launcher.prev.log"), "previous run\n");
  EXPECT_EQ(read_file(dir / "launcher.log"), "");
}

TEST_F(LauncherLog, NothingHappensWhenTheDataDirectoryCannotBeCreated) {
  write_file(tmp / "blocker", "keep");
  AppDataLocation blocked{tmp / "blocker", "id"};
  reset_launch_diagnostics(blocked);
  append_launch_diagnostic(blocked, "dropped");
  EXPECT_EQ(read_file(tmp / "blocker"), "keep");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(RotatePreviousLog, LeavesSymlinksDirectoriesAndMissingFilesAlone) {
  TempDir tmp;
  write_file(tmp / "target.log", "data");
  fs::create_symlink(tmp / "target.log", tmp / "link.log");
  rotate_previous_log(tmp / "link.log");
  EXPECT_TRUE(fs::is_symlink(tmp / "link.log"));
  EXPECT_FALSE(fs::exists(tmp / "link.prev.log"));
  fs::create_directory(tmp / "dir.log");
  rotate_previous_log(tmp / "dir.log");
  EXPECT_TRUE(fs::is_directory(tmp / "dir.log"));
  rotate_previous_log(tmp / "missing.log");
  EXPECT_FALSE(fs::exists(tmp / "missing.prev.log"));
}

TEST(CreateLogFile, RotatesThenTruncatesPrivateWhateverTheUmask) {
  TempDir tmp;
  write_file(tmp / "backend.stdout.log", "attempt 1");
  mode_t old = ::umask(0);
  auto fd = create_log_file(tmp.path(), "backend.stdout.log");
  ::umask(old);
  ASSERT_TRUE(fd.ok()) << fd.error();
  ASSERT_EQ(::write(fd.value().get(), "attempt 2", 9), 9);
  fd.value().reset();
  EXPECT_EQ(read_file(tmp / "backend.stdout.prev.log"), "attempt 1");
  EXPECT_EQ(read_file(tmp / "backend.stdout.log"), "attempt 2");
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "backend.stdout.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the backend's log is the user's alone
  EXPECT_FALSE(create_log_file(tmp / "absent", "x.log").ok());
}

TEST(StderrLine, CarriesThePrefixAndALineFeed) {
  TempDir tmp;
  int saved = ::dup(STDERR_FILENO);
  UniqueFd capture(::open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(capture.valid());
  ::dup2(capture.get(), STDERR_FILENO);
  stderr_line("failed to spawn thread");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(read_file(tmp / "err"), "[tarn-desktop] failed to spawn thread\n");
}

}  // namespace
}  // namespace tarn::core
