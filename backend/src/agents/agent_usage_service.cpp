#include "agents/agent_usage_service.hpp"

#include <algorithm>

#include "agents/statusline_secret.hpp"
#include "security/request_guard.hpp"

namespace tarn::backend::agents {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* nonempty(const GetEnv& env, const char* key) {
  const char* v = env(key);
  return v && *v ? v : nullptr;
}

std::int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json codex_entry_from(const CodexLogReader& reader) {
  const auto& latest = reader.latest();
  if (!latest) {
    return {{"status", "unavailable"}, {"reason", reader.files_followed() ? "no_rate_limits_in_session_logs" : "no_codex_session_logs"},
            {"source_class", "codex_session_log"}};
  }
  json e = latest->snapshot.rate_limits;
  e["status"] = "ok";
  e["source_class"] = "codex_session_log";
  e["source_file"] = latest->file;
  e["captured_at"] = latest->snapshot.captured_at_ms;
  e["source_seen_at"] = latest->file_seen_at_ms;
  e["writer"] = "codex-cli";
  for (const char* key : {"primary", "secondary"}) {
    if (!e.contains(key)) continue;
    e[key]["captured_at"] = latest->snapshot.captured_at_ms;
    e[key]["source_class"] = "codex_session_log";
  }
  if (!reader.by_limit_id().empty()) {
    json by = json::object();
    for (const auto& [id, found] : reader.by_limit_id()) {
      json item = found.snapshot.rate_limits;
      item["captured_at"] = found.snapshot.captured_at_ms;
      by[id] = std::move(item);
    }
    e["rate_limits_by_limit_id"] = std::move(by);
  }
  return e;
}

}  // namespace

AgentLocations agent_locations(const fs::path& app_data_dir, bool isolated, const GetEnv& env) {
  AgentLocations loc;
  loc.statusline_dir = app_data_dir / "agent-statusline";
  if (const char* own = nonempty(env, "TARN_CODEX_HOME")) loc.codex_home = own;
  else if (isolated) loc.codex_home = app_data_dir / "codex-home";
  else if (const char* v = nonempty(env, "CODEX_HOME")) loc.codex_home = v;
  else if (const char* h = nonempty(env, "HOME")) loc.codex_home = fs::path(h) / ".codex";
  return loc;
}

AgentUsageService::AgentUsageService(AgentUsageOptions options)
    : o_(std::move(options)), codex_(CodexReaderOptions{o_.locations.codex_home.empty() ? fs::path() : o_.locations.codex_home / "sessions"}) {
  if (!o_.now_ms) o_.now_ms = system_ms;
  // A zero or tiny interval would rescan every session file without pause.
  o_.scan_every = std::max(o_.scan_every, kMinScanInterval);
  codex_entry_ = codex_entry_from(codex_);
}

AgentUsageService::~AgentUsageService() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
}

Result<void> AgentUsageService::prepare_statusline(const std::string& push_url) {
  auto secret = load_or_create_secret(o_.locations.statusline_dir);
  if (!secret) return fail(secret.error());
  {
    std::lock_guard lock(mu_);
    secret_ = *secret;
  }
  return write_endpoint(o_.locations.statusline_dir, push_url, *secret);
}

void AgentUsageService::start() {
  if (o_.locations.codex_home.empty() || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void AgentUsageService::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    scan_once();
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, stop, o_.scan_every, [] { return false; });
  }
}

void AgentUsageService::scan_once() {
  std::lock_guard scan(scan_mu_);
  codex_.scan();
  json entry = codex_entry_from(codex_);
  std::lock_guard lock(mu_);
  codex_entry_ = std::move(entry);
}

json AgentUsageService::usage() const {
  std::lock_guard lock(mu_);
  return {{"codex", codex_entry_}, {"claude_code", claude_.entry()}};
}

bool AgentUsageService::secret_matches(std::string_view given) const {
  std::lock_guard lock(mu_);
  return token_matches(secret_, given);
}

void AgentUsageService::accept_push(const StatuslinePush& push, const std::string& shim_version) {
  std::lock_guard lock(mu_);
  claude_.accept(push, o_.now_ms(), shim_version);
}

}  // namespace tarn::backend::agents
