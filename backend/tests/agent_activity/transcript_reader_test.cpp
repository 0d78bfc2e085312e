// Which transcript files a hook report may make the backend read: a report is a file anyone
// who can write to the inbox could have forged, so its "transcript_path" is only followed into
// Claude Code's own projects folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "agent_activity/transcript_reader.hpp"

namespace tarn::backend::agent_activity {
namespace {

namespace fs = std::filesystem;

std::string line_saying(const std::string& text) {
  return nlohmann::json{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump() + "\n";
}

TEST(TranscriptReader, OnlyTheAgentsOwnTranscriptsAreRead) {
  char tmpl[] = "/tmp/tarn-transcripts-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path projects = dir / "claude" / "projects";
  fs::create_directories(projects / "-home-u-app");
  fs::create_directories(dir / "private");
  std::ofstream(projects / "-home-u-app" / "s1.jsonl") << "{\"type\":\"user\"}\n" << line_saying("Done; tests pass.");
  std::ofstream(dir / "private" / "notes.jsonl") << line_saying("the user's own private notes");
  std::ofstream(projects / "loose.jsonl") << line_saying("not in a project folder");
  fs::create_symlink(dir / "private" / "notes.jsonl", projects / "-home-u-app" / "link.jsonl");
  fs::create_directory_symlink(dir / "private", projects / "-linked-project");
  ASSERT_EQ(::mkfifo((projects / "-home-u-app" / "fifo.jsonl").c_str(), 0600), 0);
  // Claude Code's folder itself may be reached through a link (a dotfiles checkout).
  fs::create_directory_symlink(dir / "claude", dir / "dot-claude");

  struct Case {
    std::string path;
    std::optional<std::string> said;
  } cases[] = {
      {(projects / "-home-u-app" / "s1.jsonl").string(), "Done; tests pass."},
      {(dir / "dot-claude" / "projects" / "-home-u-app" / "s1.jsonl").string(), "Done; tests pass."},
      {(dir / "private" / "notes.jsonl").string(), std::nullopt},                       // any other .jsonl of the user
      {(projects / "-home-u-app" / ".." / ".." / ".." / "private" / "notes.jsonl").string(), std::nullopt},
      {(projects / "-home-u-app" / "link.jsonl").string(), std::nullopt},               // a link to it
      {(projects / "-linked-project" / "notes.jsonl").string(), std::nullopt},          // a linked folder
      {(projects / "loose.jsonl").string(), std::nullopt},
      {(projects / "-home-u-app" / "fifo.jsonl").string(), std::nullopt},               // never waits
      {"-home-u-app/s1.jsonl", std::nullopt},                                           // relative
      {(projects / "-home-u-app" / "s1.json").string(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(last_assistant_text(dir / "dot-claude" / "projects", c.path), c.said) << c.path;
  EXPECT_EQ(last_assistant_text(projects, (projects / "-home-u-app" / "s1.jsonl").string()), "Done; tests pass.");
  EXPECT_EQ(last_assistant_text({}, (projects / "-home-u-app" / "s1.jsonl").string()), std::nullopt);

  EXPECT_EQ(claude_projects_dir("/cfg", "/home/u"), fs::path("/cfg/projects"));
  EXPECT_EQ(claude_projects_dir(nullptr, "/home/u"), fs::path("/home/u/.claude/projects"));
  EXPECT_EQ(claude_projects_dir("relative", nullptr), fs::path());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarn::backend::agent_activity
