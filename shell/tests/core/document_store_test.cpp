#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/app_data.hpp"
#include "core/document_store.hpp"
#include "temp_dir.hpp"

namespace tarn::core {
namespace {

using tarn::testing::read_file;
using tarn::testing::TempDir;
using tarn::testing::write_file;

TEST(AppDataDir, CreatesTheIdentifierFolderAndMissingParentsPrivateWhateverTheUmask) {
  TempDir tmp;
  mode_t old = ::umask(0);
  auto dir = app_data_dir(tmp / "a/b", "dev.example.app");
  ::umask(old);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir.value(), tmp / "a/b/dev.example.app");
  struct stat st{};
  ASSERT_EQ(::stat(dir.value().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The user's own folder left open (an older build, a loose umask) is closed again.
  ::chmod(dir.value().c_str(), 0755);
  EXPECT_TRUE(app_data_dir(tmp / "a/b", "dev.example.app").ok());
  ASSERT_EQ(::stat(dir.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AppDataDir, AFolderAnotherUserPreparedOrCanSwapIsRefused) {
  TempDir tmp;
  // A support root anyone may write to lets anyone replace the data folder.
  std::filesystem::create_directories(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0777);
  auto swapped = app_data_dir(tmp / "open", "dev.example.app");
  ASSERT_FALSE(swapped.ok());
  EXPECT_NE(swapped.error().find("can be changed by other users"), std::string::npos) << swapped.error();
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  std::filesystem::create_directories(tmp / "share/dev.example.app");
  ::chmod((tmp / "share/dev.example.app").c_str(), 0777);
  ASSERT_EQ(::chown((tmp / "share/dev.example.app").c_str(), 65534, 65534), 0);
  auto theirs = app_data_dir(tmp / "share", "dev.example.app");
  ASSERT_FALSE(theirs.ok());
  EXPECT_NE(theirs.error().find("belongs to another user"), std::string::npos) << theirs.error();
}

TEST(AppDataDir, FailsWithTheReasonWhenAFileIsInTheWay) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  EXPECT_NE(app_data_dir(tmp.path(), "file").error().find("is not a folder"), std::string::npos);
  EXPECT_NE(app_data_dir(tmp / "file", "id").error().find(os_error_text(ENOTDIR)), std::string::npos);
  // Without XDG_DATA_HOME and HOME the root is unknown: never a folder under the working directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  EXPECT_EQ(app_data_dir("", "dev.example.app").error(), kNoDataDirectory);
  EXPECT_EQ(app_data_dir("relative/share", "dev.example.app").error(), kNoDataDirectory);
  EXPECT_FALSE(std::filesystem::exists(tmp / "dev.example.app"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "relative"));
  std::filesystem::current_path(cwd);
}

TEST(DocumentRead, AbsentMalformedAndUnreadableFiles) {
  TempDir tmp;
  auto absent = read_json_document(tmp / "none.json");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "none.json"));

  struct Case {
    std::string content;
    std::string error;  // empty: reads fine
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1}\n", ""},
      {" [1, 2] ", ""},
      {"{\"a\":1} {}", "trailing characters at line 1 column 9"},
      {"\"\xff\"", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(tmp / "doc.json", c.content);
    auto r = read_json_document(tmp / "doc.json");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.content << ": " << r.error();
      EXPECT_TRUE(r.value().has_value());
    } else {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  std::filesystem::create_directory(tmp / "dir.json");
  EXPECT_EQ(read_json_document(tmp / "dir.json").error(), os_error_text(EISDIR));
  // A FIFO at a document path would block open() and read() on the UI thread forever.
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_json_document(tmp / "fifo.json").error(), "not a regular file: " + std::string(tmp / "fifo.json"));
  write_file(tmp / "big.json", std::string(kMaxDocumentBytes + 1, ' '));
  EXPECT_NE(read_json_document(tmp / "big.json").error().find("larger than"), std::string::npos);
}

TEST(DocumentWrite, WritesTheIndentedFormAtomicallyWithoutNewline) {
  TempDir tmp;
  auto path = tmp / "prefs.json";
  ASSERT_TRUE(write_json_document(path, json::Value::object()).ok());
  EXPECT_EQ(read_file(path), "{}");
  json::OrderedValue ordered;
  ordered["z"] = 1;
  ordered["a"] = 2.0;
  ASSERT_TRUE(write_json_document(path, ordered).ok());
  EXPECT_EQ(read_file(path), "{\n  \"z\": 1,\n  \"a\": 2.0\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's documents are theirs alone";
  // Nothing but the document is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(DocumentWrite, AFailedWriteKeepsTheOldDocument) {
  TempDir tmp;
  auto path = tmp / "prefs.json";
  write_file(path, "{\"old\":true}");
  // A directory where the temporary file's rename target is makes the rename fail.
  std::filesystem::create_directory(tmp / "taken.json");
  write_file(tmp / "taken.json/inner", "x");
  EXPECT_FALSE(write_json_document(tmp / "taken.json", json::Value::object()).ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "taken.json"));
  EXPECT_FALSE(write_json_document(tmp / "missing/prefs.json", json::Value::object()).ok());
  EXPECT_EQ(read_file(path), "{\"old\":true}");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

struct Pos {
  double x = 0, y = 0;
  static constexpr std::string_view kRecordName = "Pos";
};
void decode_fields(json::RecordDecoder& d, Pos& p) { d.required("x", p.x).required("y", p.y); }

TEST(DocumentRead, DecodesRecordsOrGivesTheAbsentValue) {
  TempDir tmp;
  // A first run: resolving creates the folder, reading creates no file.
  auto dir = app_data_dir(tmp / "support", "dev.example.test");
  ASSERT_TRUE(dir.ok());
  auto r = read_json_as<Pos>(dir.value() / "p.json", Pos{7, 8});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().x, 7);
  EXPECT_TRUE(std::filesystem::is_empty(dir.value()));
  write_file(tmp / "p.json", "{\"x\": 1}");
  EXPECT_EQ(read_json_as<Pos>(tmp / "p.json", Pos{}).error(), "missing field `y` at line 1 column 8");
}

}  // namespace
}  // namespace tarn::core
