// Trusted folders and safely read files, with folders prepared the way another user of the
// computer (or a careless umask) would leave them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "files/private_dir.hpp"
#include "files/regular_file.hpp"
#include "support/other_user.hpp"

namespace tarn::files {
namespace {

namespace fs = std::filesystem;
using tarn::testing::give_to_other_user;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FilesTest, PrivateFoldersAreMadeOrRepairedAsTheUsersOwn) {
  const fs::path deep = dir_ / "a" / "b" / "data";
  ASSERT_TRUE(ensure_private_dir(deep)) << ensure_private_dir(deep).error();
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);  // missing parents too

  // The user's own folder left open by a loose umask is closed again.
  const fs::path loose = dir_ / "loose";
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0777);
  ASSERT_TRUE(ensure_private_dir(loose));
  EXPECT_EQ(mode_of(loose), 0700u);
}

TEST_F(FilesTest, FoldersThatCannotBeTrustedAreRefusedWithTheReason) {
  fs::create_directory(dir_ / "elsewhere");
  ::chmod((dir_ / "elsewhere").c_str(), 0755);
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  auto r = ensure_private_dir(dir_ / "link");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("symbolic link"), std::string::npos) << r.error();
  EXPECT_EQ(mode_of(dir_ / "elsewhere"), 0755u);  // what the link names is left alone

  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(ensure_private_dir(dir_ / "file"));

  // A parent anyone may write to (no sticky bit) lets anyone swap the folder: refused, even
  // though the folder itself would be the user's own.
  fs::create_directories(dir_ / "open" / "mine");
  ::chmod((dir_ / "open").c_str(), 0777);
  r = ensure_private_dir(dir_ / "open" / "mine");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("can be changed by other users"), std::string::npos) << r.error();
  // With the sticky bit (as /tmp has) nobody else can rename it away.
  ::chmod((dir_ / "open").c_str(), 01777);
  EXPECT_TRUE(ensure_private_dir(dir_ / "open" / "mine"));
}

TEST_F(FilesTest, AFolderAnotherUserPreparedIsNeverTaken) {
  const fs::path theirs = dir_ / "agent-hooks";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0777);
  if (!give_to_other_user(theirs)) GTEST_SKIP() << "needs root to hand a folder to another user";
  auto r = ensure_private_dir(theirs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("belongs to another user"), std::string::npos) << r.error();
  EXPECT_EQ(mode_of(theirs), 0777u);  // not "repaired" into ours either
  EXPECT_FALSE(check_own_dir(theirs));
  // Nor anything below it.
  fs::create_directory(theirs / "sub");
  EXPECT_FALSE(ensure_private_dir(theirs / "sub"));
}

TEST_F(FilesTest, TheDataFolderTheUserNamesMustBeTheirsAndClosed) {
  struct Case {
    const char* name;
    mode_t mode;
    bool ok;
  } cases[] = {{"private", 0700, true}, {"usual", 0755, true}, {"group-writable", 0775, false},
               {"open", 0777, false},   {"like-tmp", 01777, false}};
  for (const Case& c : cases) {
    const fs::path d = dir_ / c.name;
    fs::create_directory(d);
    ::chmod(d.c_str(), c.mode);
    auto r = check_own_dir(d);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r ? "" : r.error());
    EXPECT_EQ(mode_of(d), c.mode) << "a folder the user named is never changed";
  }
  EXPECT_FALSE(check_own_dir("/tmp"));
  EXPECT_FALSE(check_own_dir(dir_ / "missing"));
}

TEST_F(FilesTest, OnlyRegularFilesAreReadAndAFifoNeverWaits) {
  std::ofstream(dir_ / "report.json") << "hello";
  auto ok = read_regular(AT_FDCWD, (dir_ / "report.json").c_str(), 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hello");
  EXPECT_FALSE(read_regular(AT_FDCWD, (dir_ / "report.json").c_str(), 4));  // over the bound

  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  auto fifo = read_regular(AT_FDCWD, (dir_ / "fifo.json").c_str(), 100);
  EXPECT_FALSE(fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  fs::create_symlink(dir_ / "report.json", dir_ / "link.json");
  auto link = read_regular(AT_FDCWD, (dir_ / "link.json").c_str(), 100);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "a symbolic link");

  std::ofstream(dir_ / "long.jsonl") << std::string(1000, 'a') << "tail";
  auto opened = open_regular(AT_FDCWD, (dir_ / "long.jsonl").c_str());
  ASSERT_TRUE(opened);
  auto tail = read_tail(*opened, 6);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "aatail");
}

}  // namespace
}  // namespace tarn::files
