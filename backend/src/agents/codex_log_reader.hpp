#pragma once
// Follows the Codex CLI's session logs incrementally: each file is read from where the last scan
// stopped, only complete lines are consumed (a line still being written waits for its newline),
// a file that shrank is read again from its start, and malformed lines are skipped. Not
// thread-safe: one owner calls scan().
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/codex_rate_limits.hpp"

namespace tarn::backend::agents {

struct CodexReaderOptions {
  std::filesystem::path sessions_root;           // <codex home>/sessions
  std::size_t max_bytes_per_scan = 4u << 20;     // per file and scan, so a huge file never stalls a scan
  std::size_t first_read_tail = 1u << 20;        // a large file seen for the first time is read from its tail
  std::chrono::hours max_age{24 * 8};            // older files cannot hold a current weekly window
  std::chrono::seconds relist_every{5};
};

struct CodexFound {
  CodexSnapshot snapshot;
  std::string file;
  std::int64_t file_seen_at_ms = 0;  // the file's modification time
};

class CodexLogReader {
 public:
  explicit CodexLogReader(CodexReaderOptions options);

  // Reads what the logs gained since the last call; true when the newest snapshot changed.
  bool scan(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  const std::optional<CodexFound>& latest() const { return latest_; }
  // The newest snapshot per limit id (only snapshots that name one).
  const std::map<std::string, CodexFound>& by_limit_id() const { return by_limit_; }
  std::size_t files_followed() const { return files_.size(); }

 private:
  struct FileState {
    std::uintmax_t offset = 0;
    bool skipping_long_line = false;
  };
  void relist();
  bool read_file(const std::string& path, FileState& state);
  bool consider(CodexSnapshot snap, const std::string& path, std::int64_t mtime_ms);

  CodexReaderOptions o_;
  std::map<std::string, FileState> files_;
  std::optional<std::chrono::steady_clock::time_point> listed_at_;
  std::optional<CodexFound> latest_;
  std::map<std::string, CodexFound> by_limit_;
};

}  // namespace tarn::backend::agents
