#include "agents/codex_log_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/regular_file.hpp"

namespace tarn::backend::agents {
namespace fs = std::filesystem;

namespace {

std::int64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool is_session_log(const fs::path& p) {
  return p.extension() == ".jsonl";
}

}  // namespace

CodexLogReader::CodexLogReader(CodexReaderOptions options) : o_(std::move(options)) {}

void CodexLogReader::relist() {
  std::error_code ec;
  if (!fs::is_directory(o_.sessions_root, ec)) {
    files_.clear();
    return;
  }
  const auto now = std::chrono::system_clock::now();
  const auto oldest_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((now - o_.max_age).time_since_epoch()).count();
  std::map<std::string, FileState> next;
  fs::recursive_directory_iterator it(o_.sessions_root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() > 4) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code fe;
    if (!it->is_regular_file(fe) || !is_session_log(it->path())) continue;
    if (mtime_ms(it->path()) < oldest_ms) continue;
    const std::string key = it->path().string();
    auto known = files_.find(key);
    next[key] = known == files_.end() ? FileState{} : known->second;
  }
  files_ = std::move(next);
}

bool CodexLogReader::consider(CodexSnapshot snap, const std::string& path, std::int64_t seen_ms) {
  bool changed = false;
  if (snap.rate_limits.contains("limit_id")) {
    const std::string id = snap.rate_limits["limit_id"].get<std::string>();
    auto& slot = by_limit_[id];
    if (slot.file.empty() || snap.captured_at_ms >= slot.snapshot.captured_at_ms) {
      slot = CodexFound{snap, path, seen_ms};
      changed = true;
    }
  }
  if (!latest_ || snap.captured_at_ms >= latest_->snapshot.captured_at_ms) {
    latest_ = CodexFound{std::move(snap), path, seen_ms};
    changed = true;
  }
  return changed;
}

bool CodexLogReader::read_file(const std::string& path, FileState& st) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return false;
  if (size < st.offset) st = FileState{};  // truncated or replaced: read it again
  if (size == st.offset) return false;
  // Never waits on a FIFO or a device swapped in after the listing.
  auto file = files::open_regular(AT_FDCWD, path.c_str());
  if (!file) return false;
  bool first_line_partial = false;
  if (st.offset == 0 && size > o_.first_read_tail * 2) {
    st.offset = size - o_.first_read_tail;
    first_line_partial = true;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(size - st.offset, o_.max_bytes_per_scan));
  std::vector<char> buf(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(file->fd.get(), buf.data() + got, want - got, static_cast<off_t>(st.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view chunk(buf.data(), got);
  const std::size_t last_nl = chunk.rfind('\n');
  if (last_nl == std::string_view::npos) {
    // No complete line yet. A line longer than a whole scan's budget is not a rate-limit
    // record; it is skipped up to its end rather than held forever.
    if (got == o_.max_bytes_per_scan) {
      st.offset += got;
      st.skipping_long_line = true;
    }
    return false;
  }
  const std::int64_t seen = mtime_ms(path);
  bool changed = false;
  std::size_t pos = 0;
  bool skip = first_line_partial || st.skipping_long_line;
  while (pos <= last_nl) {
    const std::size_t nl = chunk.find('\n', pos);
    const std::string_view line = chunk.substr(pos, nl - pos);
    pos = nl + 1;
    if (skip) {
      skip = false;
      continue;
    }
    if (auto snap = parse_codex_line(line)) changed = consider(std::move(*snap), path, seen) || changed;
  }
  st.skipping_long_line = false;
  st.offset += last_nl + 1;
  return changed;
}

bool CodexLogReader::scan(std::chrono::steady_clock::time_point now) {
  if (!listed_at_ || now - *listed_at_ >= o_.relist_every) {
    relist();
    listed_at_ = now;
  }
  bool changed = false;
  for (auto& [path, state] : files_) changed = read_file(path, state) || changed;
  return changed;
}

}  // namespace tarn::backend::agents
