/*
 * Checks how rate limit readings are taken from Codex session logs and where the agents' files are
 * looked for. parse_codex_line turns one line into a snapshot or nothing. CodexLogReader applies
 * that to files under a sessions folder: each scan() picks up new complete lines and tells whether
 * there was news, and latest() then holds the newest snapshot. The reader tests build their logs
 * in a temporary folder and call scan() by hand, so no thread or timing is involved.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "agents/agent_usage_service.hpp"
#include "agents/codex_log_reader.hpp"
#include "agents/codex_rate_limits.hpp"

namespace tarn::backend::agents {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Builds one log line without its newline, so a test decides whether the line is finished. Extra
// text is put inside rate_limits after "secondary" and must start with a comma. std::to_string
// writes 12.5 as 12.500000, so the tests read percentages back as doubles.
std::string line(const std::string& ts, double used, double weekly = 10, const std::string& extra = "") {
  return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":{"primary":{"used_percent":)" +
         std::to_string(used) + R"(,"window_minutes":300,"resets_at":1800000000},"secondary":{"used_percent":)" + std::to_string(weekly) +
         R"(,"window_minutes":10080,"resets_at":1800300000})" + extra + "}}}";
}

// Owns a temporary sessions tree and deletes it when it goes out of scope.
struct TempHome {
  fs::path root;
  TempHome() {
    char tmpl[] = "/tmp/tarn-codex-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "sessions/2026/12/21");
  }
  ~TempHome() { fs::remove_all(root); }
  fs::path file(const std::string& name) const { return root / "sessions/2026/12/21" / name; }
  // Adds to the file as a running agent would. The stream closes on return, so the next scan()
  // sees the text.
  void append(const std::string& name, const std::string& text) const {
    std::ofstream out(file(name), std::ios::app | std::ios::binary);
    out << text;
  }
};

CodexLogReader reader_for(const TempHome& h, std::size_t tail = 1u << 20) {
  CodexReaderOptions o;
  o.sessions_root = h.root / "sessions";
  o.first_read_tail = tail;
  // With no pause between folder listings, a file created just before a scan() is found by that
  // scan.
  o.relist_every = std::chrono::seconds(0);
  return CodexLogReader(o);
}

// Lines that are broken, lack a time stamp or have an impossible percentage give nothing. The two
// good lines name the same moment, once in UTC and once as 12:00 at +02:00.
TEST(CodexLine, ReadsOnlyRateLimitSnapshots) {
  const struct {
    const char* name;
    std::string text;
    bool found;
  } cases[] = {
      {"token count", line("2026-12-21T10:00:00.250Z", 12.5), true},
      {"offset zone", line("2026-12-21T12:00:00+02:00", 12.5), true},
      {"no rate limits", R"({"timestamp":"2026-12-21T10:00:00Z","payload":{"type":"token_count","info":{}}})", false},
      {"malformed", R"({"timestamp":"2026-12-21T10:00:00Z","payload":{"rate_limits":{"primary":)", false},
      {"no time stamp", R"({"payload":{"rate_limits":{"primary":{"used_percent":3,"window_minutes":300}}}})", false},
      {"percent out of range", R"({"timestamp":"2026-12-21T10:00:00Z","rate_limits":{"primary":{"used_percent":130}}})", false},
      {"not an object", R"(["rate_limits"])", false},
  };
  for (const auto& c : cases) {
    const auto snap = parse_codex_line(c.text);
    EXPECT_EQ(snap.has_value(), c.found) << c.name;
    if (snap) {
      // The first case carries .250 seconds, so its time is 250 ms later than that of the other.
      EXPECT_EQ(snap->captured_at_ms, 1797847200000 + (std::string(c.name) == "token count" ? 250 : 0)) << c.name;
    }
  }
}

TEST(CodexLine, ProjectsAResetGivenAsSecondsFromTheLine) {
  const auto snap = parse_codex_line(
      R"({"timestamp":"2026-12-21T10:00:00Z","payload":{"rate_limits":{"plan_type":"plus","primary":{"used_percent":40,"window_minutes":300,"resets_in_seconds":600}}}})");
  ASSERT_TRUE(snap);
  // The log gave only "600 seconds from now", so the reset is counted from the line's own time:
  // 1797847200 + 600 = 1797847800. The flag tells such a computed reset from one that the log
  // stated.
  EXPECT_EQ(snap->rate_limits["primary"]["resets_at"], 1797847800);
  EXPECT_EQ(snap->rate_limits["primary"]["reset_projected"], true);
  EXPECT_EQ(snap->rate_limits["plan_type"], "plus");
  EXPECT_FALSE(snap->rate_limits.contains("secondary"));
  const auto observed = parse_codex_line(line("2026-12-21T10:00:00Z", 1));
  EXPECT_EQ(observed->rate_limits["primary"]["reset_projected"], false);
}

TEST(CodexReader, FollowsAGrowingFileAndWaitsForUnfinishedLines) {
  TempHome h;
  auto reader = reader_for(h);
  EXPECT_FALSE(reader.scan());
  // The unreadable first line must not keep the reader from the good one behind it.
  h.append("rollout-a.jsonl", "not json\n" + line("2026-12-21T10:00:00Z", 10) + "\n");
  EXPECT_TRUE(reader.scan());
  EXPECT_DOUBLE_EQ(reader.latest()->snapshot.rate_limits["primary"]["used_percent"].get<double>(), 10);

  const std::string next = line("2026-12-21T10:05:00Z", 20);
  // Fifty characters and no newline. The reader has to leave this piece unread, for if it moved
  // past it, neither half would parse later and the 20 percent reading would be lost.
  h.append("rollout-a.jsonl", next.substr(0, 50));  // the writer is mid-line
  EXPECT_FALSE(reader.scan());
  EXPECT_DOUBLE_EQ(reader.latest()->snapshot.rate_limits["primary"]["used_percent"].get<double>(), 10);
  h.append("rollout-a.jsonl", next.substr(50) + "\n");
  EXPECT_TRUE(reader.scan());
  EXPECT_DOUBLE_EQ(reader.latest()->snapshot.rate_limits["primary"]["used_percent"].get<double>(), 20);
  EXPECT_FALSE(reader.scan()) << "nothing new is read twice";
}

// A last line that was cut off does not replace the reading before it, and a file that became
// smaller is read from its start.
TEST(CodexReader, ATruncatedLastLineNeverCountsAndAShrunkFileIsReadAgain) {
  TempHome h;
  h.append("rollout-b.jsonl", line("2026-12-21T09:00:00Z", 30) + "\n" + line("2026-12-21T11:00:00Z", 99).substr(0, 80));
  auto reader = reader_for(h);
  EXPECT_TRUE(reader.scan());
  EXPECT_DOUBLE_EQ(reader.latest()->snapshot.rate_limits["primary"]["used_percent"].get<double>(), 30);

  fs::resize_file(h.file("rollout-b.jsonl"), 0);
  // The new percentage has one digit fewer, so the whole file is now one byte shorter than the
  // first line that was already read. Going on from the old position would find nothing.
  h.append("rollout-b.jsonl", line("2026-12-21T12:00:00Z", 5) + "\n");
  EXPECT_TRUE(reader.scan());
  EXPECT_DOUBLE_EQ(reader.latest()->snapshot.rate_limits["primary"]["used_percent"].get<double>(), 5);
}

// The file with the older reading is written last and also sorts last by name, so 50 can only win
// through the time stamp in its line. The older reading is still kept under its own limit id.
TEST(CodexReader, NewestSnapshotWinsAcrossFilesAndLimitIds) {
  TempHome h;
  h.append("rollout-new.jsonl", line("2026-12-21T10:00:00Z", 50, 10, R"(,"limit_id":"codex")") + "\n");
  h.append("rollout-old.jsonl", line("2026-12-20T10:00:00Z", 70, 10, R"(,"limit_id":"codex_other")") + "\n");
  auto reader = reader_for(h);
  reader.scan();
  EXPECT_DOUBLE_EQ(reader.latest()->snapshot.rate_limits["primary"]["used_percent"].get<double>(), 50);
  EXPECT_EQ(reader.by_limit_id().size(), 2u);
  EXPECT_EQ(reader.latest()->file, h.file("rollout-new.jsonl").string());
}

TEST(CodexReader, AHugeFileIsReadFromItsTailInBoundedSteps) {
  TempHome h;
  std::string filler;
  // Each filler line is longer than 200 bytes, so 2000 of them make over 400,000 bytes, far more
  // than the 65,536 byte tail used below. The reading of 1 percent lies before the tail, and one
  // scan() must reach the 42 at the end.
  for (int i = 0; i < 2000; ++i) filler += R"({"timestamp":"2026-12-21T08:00:00Z","payload":{"type":"agent_message","text":")" + std::string(200, 'x') + "\"}}\n";
  h.append("rollout-big.jsonl", line("2026-12-21T07:00:00Z", 1) + "\n" + filler + line("2026-12-21T09:00:00Z", 42) + "\n");
  auto reader = reader_for(h, 64 * 1024);
  EXPECT_TRUE(reader.scan());
  EXPECT_DOUBLE_EQ(reader.latest()->snapshot.rate_limits["primary"]["used_percent"].get<double>(), 42);
}

TEST(AgentLocations, IsolatedIdentitiesNeverReadTheRealHome) {
  const fs::path data = "/data/app";
  // Stands in for getenv and gives a null pointer for names not in the map. The returned pointers
  // refer to strings in the lambda's own copy of the map, so they hold as long as the lambda does.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) -> const char* {
      auto it = m.find(k);
      return it == m.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(agent_locations(data, false, env({{"HOME", "/home/u"}})).codex_home, "/home/u/.codex");
  EXPECT_EQ(agent_locations(data, false, env({{"HOME", "/home/u"}, {"CODEX_HOME", "/c"}})).codex_home, "/c");
  // An isolated identity ignores both HOME and CODEX_HOME and stays below its data folder. Only
  // TARN_CODEX_HOME can point it elsewhere, as the next check shows.
  EXPECT_EQ(agent_locations(data, true, env({{"HOME", "/home/u"}, {"CODEX_HOME", "/c"}})).codex_home, "/data/app/codex-home");
  EXPECT_EQ(agent_locations(data, true, env({{"TARN_CODEX_HOME", "/fixture"}})).codex_home, "/fixture");
  EXPECT_EQ(agent_locations(data, true, env({})).statusline_dir, "/data/app/agent-statusline");
}

}  // namespace
}  // namespace tarn::backend::agents
