#include "agent_activity/agent_activity_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent_activity/activity_cards.hpp"
#include "agent_activity/hook_settings.hpp"
#include "agent_activity/project_settings.hpp"
#include "codec/digest.hpp"
#include "security/pin_hash.hpp"
#include "http/route_json.hpp"
#include "stats/cycle.hpp"

namespace tarn::backend::agent_activity {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kProvider = "claude_code";
constexpr const char* kPipelineInstall = "pipeline-test";
constexpr const char* kLiveOnly = "Connecting agents is available in Live mode.";
constexpr int kMaxSessionOnly = 20;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

void fail(Response& res, int status, const std::string& error) { reply(res, status, {{"ok", false}, {"error", error}}); }

// Outside live mode nothing is connected (an agent's work is real, not demo data).
bool live_only(const Request& req, Response& res) {
  if (req.mode == Mode::live) return true;
  reply(res, 200, {{"ok", false}, {"available", false}, {"platform_supported", true}, {"reason", kLiveOnly}, {"error", kLiveOnly}});
  return false;
}

// provider, project_path and preset from the body, or (DELETE) the query.
struct Target {
  std::string provider, path, preset;
};

std::optional<Target> target_of(const Request& req, Response& res, bool need_preset) {
  Target t;
  json body = json::object();
  if (!req.body.empty()) {
    auto b = json_body(req, res);
    if (!b) return std::nullopt;
    body = *b;
  }
  for (auto [key, out] : {std::pair<const char*, std::string*>{"provider", &t.provider}, {"project_path", &t.path}, {"preset", &t.preset}}) {
    if (body.contains(key)) {
      if (!body[key].is_string()) {
        fail(res, 400, std::string("\"") + key + "\" must be text.");
        return std::nullopt;
      }
      *out = body[key].get<std::string>();
    } else if (auto q = req.param(key)) {
      *out = *q;
    }
  }
  if (t.provider.empty()) t.provider = kProvider;
  if (t.provider != kProvider) {
    fail(res, 400, "Only Claude Code (\"claude_code\") can be connected automatically for now.");
    return std::nullopt;
  }
  if (need_preset) {
    if (t.preset.empty()) t.preset = "recommended";
    if (!normalize_preset(t.preset)) {
      fail(res, 400, "\"preset\" must be one of: recommended, minimal, detailed.");
      return std::nullopt;
    }
  }
  return t;
}

std::string install_id_for(const std::string& root) { return "cc-" + codec::sha256_hex(root).substr(0, 16); }

// ".claude/settings.local.json" in the repository's own exclude list, so the local settings
// (and their backups) are never committed; skipped, with the reason, where that file is not ours to edit.
struct ExcludePlan {
  std::optional<fs::path> file;
  std::string skipped_reason;
};
constexpr const char* kExcludeLine = "/.claude/settings.local.json*";

ExcludePlan exclude_plan(const ProjectFolder& p) {
  std::error_code ec;
  const fs::path git = p.root / ".git";
  if (!fs::exists(fs::symlink_status(git, ec))) return {std::nullopt, "not a git repository"};
  if (fs::is_symlink(fs::symlink_status(git, ec)) || !fs::is_directory(git, ec))
    return {std::nullopt, "a linked git worktree; add .claude/settings.local.json to your ignore rules yourself"};
  const fs::path exclude = git / "info" / "exclude";
  if (fs::is_symlink(fs::symlink_status(exclude, ec))) return {std::nullopt, ".git/info/exclude is a link"};
  std::ifstream in(exclude);
  for (std::string line; std::getline(in, line);)
    if (line == kExcludeLine || line == "/.claude/settings.local.json" || line == ".claude/settings.local.json")
      return {std::nullopt, "already excluded from git"};
  return {exclude, ""};
}

void apply_exclude(const fs::path& exclude) {
  std::error_code ec;
  fs::create_directories(exclude.parent_path(), ec);
  const int fd = ::open(exclude.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::string("\n# Tarn-Monitor: local agent hooks\n") + kExcludeLine + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

AgentActivityConfig agent_activity_config(const std::string& tarn_db, const char* inbox_env, const char* db_env) {
  const fs::path data = fs::absolute(fs::path(tarn_db)).parent_path();
  AgentActivityConfig c;
  c.inbox_dir = inbox_env && *inbox_env ? fs::path(inbox_env) : data / "agent-inbox";
  c.db_path = db_env && *db_env ? fs::path(db_env) : data / "agent_activity.db";
  c.hooks_dir = data / "agent-hooks";
  return c;
}

AgentActivityService::AgentActivityService(AgentActivityConfig config)
    : config_(std::move(config)), store_(config_.db_path.string()), pipeline_secret_(random_hex(24)) {
  std::error_code ec;
  for (const fs::path& d : {config_.inbox_dir, config_.hooks_dir}) {
    fs::create_directories(d, ec);
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
}

AgentActivityService::~AgentActivityService() { stop(); }

void AgentActivityService::start() {
  reader_ = std::thread([this] {
    while (!stopping_) {
      try {
        ingest_once();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tarn-backend: agent inbox: %s\n", e.what());
      }
      std::unique_lock lock(wake_mu_);
      wake_.wait_for(lock, config_.scan_every, [&] { return wake_now_ || stopping_.load(); });
      wake_now_ = false;
    }
  });
}

void AgentActivityService::stop() {
  {
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reader_.joinable()) reader_.join();
}

int AgentActivityService::ingest_once() {
  std::lock_guard lock(ingest_mu_);
  std::error_code ec;
  int accepted = 0;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(config_.inbox_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    files.push_back(it->path());
    if (files.size() >= 500) break;  // the rest on the next pass
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::string text;
    const int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxReportBytes) {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
    fs::remove(f, ec);
    std::string error;
    auto report = parse_report(text, error);
    if (!report) {
      ++rejected_;
      continue;
    }
    const std::int64_t now = now_ms();
    if (report->install_id == kPipelineInstall) {
      if (!same(report->secret, pipeline_secret_)) {
        ++rejected_;
        continue;
      }
      store_.add_receipt(report->payload.value("receipt_id", ""), kPipelineInstall, report->event, now);
      ++accepted;
      continue;
    }
    auto install = store_.install(report->install_id);
    if (!install || !same(codec::sha256_hex(report->secret), install->secret_hash)) {
      ++rejected_;
      continue;
    }
    apply(*install, *report, now);
    ++accepted;
  }
  return accepted;
}

void AgentActivityService::apply(const Install& install, const InboxReport& r, std::int64_t now) {
  if (r.shortened)
    std::fprintf(stderr, "tarn-backend: agent inbox: a %s report over %zu KiB was read shortened; its last text ends in \u2026\n",
                 r.event.c_str(), kMaxHookPayload / 1024);
  store_.mark_report(install.id, now);
  store_.add_receipt(random_hex(8), install.id, r.event, now);
  ObservedEvent ev = observe(r, install.preset);
  const std::string root = install.session_only ? ev.cwd.value_or("") : install.project_root;
  Session s = store_.session(kProvider, ev.session_id).value_or(Session{});
  if (s.session_id.empty()) {
    s.provider = kProvider;
    s.session_id = ev.session_id;
    s.started_at = now;
  }
  s.install_id = install.id;
  s.project_root = root;
  s.last_event = r.event;
  s.last_event_at = now;
  if (ev.session_state) s.state = *ev.session_state;
  if (s.state.empty()) s.state = "active";
  if (r.event == "SessionEnd") s.ended_at = now;
  store_.upsert_session(s);

  std::optional<Task> task = store_.open_task(kProvider, ev.session_id);
  if (r.event == "UserPromptSubmit" || (!task && ev.task_status)) {
    Task t;
    t.provider = kProvider;
    t.session_id = ev.session_id;
    t.project_root = root;
    t.status = ev.task_status.value_or("running");
    t.title = ev.title;
    t.started_at = now;
    t.last_event_at = now;
    t.id = store_.add_task(t);
    task = t;
    if (r.event == "UserPromptSubmit") return;
  }
  if (!task) return;
  if (ev.task_status) task->status = *ev.task_status;
  if (ev.note) task->note = ev.note;
  if (ev.check) {
    json checks = json::parse(task->checks, nullptr, false);
    if (!checks.is_array()) checks = json::array();
    checks.push_back(*ev.check);
    while (checks.size() > 5) checks.erase(checks.begin());
    task->checks = checks.dump();
  }
  task->last_event_at = now;
  store_.update_task(*task);
}

std::optional<std::string> AgentActivityService::write_script(const std::string& id, const std::string& secret) {
  const fs::path path = config_.hooks_dir / (id + ".sh");
  const fs::path tmp = config_.hooks_dir / ("." + id + ".sh.tmp");
  const std::string text = hook_script(id, secret, fs::absolute(config_.inbox_dir).string());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return std::string("cannot write the hook script in ") + config_.hooks_dir.string();
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::string("cannot write the hook script in ") + config_.hooks_dir.string();
  }
  return std::nullopt;
}

void AgentActivityService::integrations(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  json list = json::array();
  for (const Install& i : store_.installs(false)) {
    std::string state = "unreadable";
    auto folder = resolve_project(i.project_root);
    if (auto* p = std::get_if<ProjectFolder>(&folder)) {
      SettingsRead s = read_settings(*p);
      if (!s.error) state = install_state(s.value, i.preset, i.script_path);
      std::error_code ec;
      if (state == "connected" && !fs::is_regular_file(i.script_path, ec)) state = "incomplete";
    }
    list.push_back({{"provider", i.provider}, {"project_root", i.project_root}, {"project_name", fs::path(i.project_root).filename().string()},
                    {"preset", i.preset}, {"preset_label", preset_label(i.preset)}, {"state", state},
                    {"installed_at", iso_utc(i.installed_at)}, {"installed_at_ms", i.installed_at},
                    {"last_report_at", i.last_report_at ? json(iso_utc(*i.last_report_at)) : json(nullptr)}});
  }
  reply(res, 200, {{"ok", true}, {"available", true}, {"platform_supported", true}, {"integrations", list},
                   {"presets", json::array({{{"id", "recommended"}, {"label", preset_label("recommended")}, {"description", preset_description("recommended")}},
                                            {{"id", "minimal"}, {"label", preset_label("minimal")}, {"description", preset_description("minimal")}},
                                            {{"id", "detailed"}, {"label", preset_label("detailed")}, {"description", preset_description("detailed")}}})}});
}

void AgentActivityService::first_report(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  const std::string root = req.param("project_root").value_or("");
  std::int64_t since = 0;
  if (auto s = req.param("since")) {
    try {
      since = std::stoll(*s);
    } catch (...) {
      return fail(res, 400, "\"since\" must be milliseconds since the epoch.");
    }
  }
  auto i = store_.install_for(req.param("provider").value_or(kProvider), root);
  if (!i) return fail(res, 404, "No integration is installed for that folder.");
  if (!i->last_report_at || *i->last_report_at < since) return reply(res, 200, {{"ok", true}, {"report", nullptr}});
  reply(res, 200, {{"ok", true}, {"report", {{"received_at", iso_utc(*i->last_report_at)}, {"received_at_ms", *i->last_report_at}}}});
}

void AgentActivityService::preview(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  auto t = target_of(req, res, true);
  if (!t) return;
  auto folder = resolve_project(t->path);
  if (auto* e = std::get_if<std::string>(&folder)) return fail(res, 400, *e);
  const ProjectFolder& p = std::get<ProjectFolder>(folder);
  SettingsRead current = read_settings(p);
  if (current.error) return fail(res, 409, "Can't read settings: " + *current.error);
  const std::string script = (config_.hooks_dir / (install_id_for(p.root.string()) + ".sh")).string();
  const json after = merge_hooks(current.value, t->preset, script);
  json added = json::array();
  for (const std::string& ev : preset_events(t->preset)) added.push_back({{"event", ev}, {"command", hook_command(script, ev)}});
  ExcludePlan ex = exclude_plan(p);
  json out{{"ok", true}, {"provider", t->provider}, {"project_root", p.root.string()}, {"project_name", p.name()},
           {"preset", t->preset}, {"preset_label", preset_label(t->preset)}, {"preset_description", preset_description(t->preset)},
           {"settings_path", p.settings_file.string()}, {"will_create", !current.exists},
           {"before", current.exists ? json(current.text) : json(nullptr)}, {"after", settings_text(after)},
           {"added_hooks", added}, {"backup", current.exists ? json(p.settings_file.string() + ".tarn-backup-<time>") : json(nullptr)},
           {"hook_script", script}};
  if (ex.file) out["exclude_change"] = {{"path", ex.file->string()}, {"line", kExcludeLine}};
  else out["exclude_skipped_reason"] = ex.skipped_reason;
  reply(res, 200, out);
}

void AgentActivityService::install(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  auto t = target_of(req, res, true);
  if (!t) return;
  std::lock_guard lock(install_mu_);
  auto folder = resolve_project(t->path);
  if (auto* e = std::get_if<std::string>(&folder)) return fail(res, 400, *e);
  const ProjectFolder& p = std::get<ProjectFolder>(folder);
  SettingsRead current = read_settings(p);
  if (current.error) return fail(res, 409, "Can't read settings: " + *current.error + ". Nothing was changed.");
  Install i;
  i.id = install_id_for(p.root.string());
  i.provider = t->provider;
  i.project_root = p.root.string();
  i.preset = t->preset;
  i.script_path = (config_.hooks_dir / (i.id + ".sh")).string();
  i.installed_at = now_ms();
  // A repair keeps what the first install made, so a removal can take it away again.
  const auto before = store_.install(install_id_for(p.root.string()));
  i.created_settings = before ? before->created_settings : !current.exists;
  const std::string secret = random_hex(24);
  if (secret.empty()) return fail(res, 500, "The system gave no randomness for the install's secret.");
  i.secret_hash = codec::sha256_hex(secret);
  if (auto e = write_script(i.id, secret)) return fail(res, 500, *e);
  const json after = merge_hooks(current.value, t->preset, i.script_path);
  auto written = write_settings(p, after, i.installed_at);
  if (written.index() == 1) return fail(res, 500, std::get<1>(written) + ".");
  ExcludePlan ex = exclude_plan(p);
  if (ex.file) apply_exclude(*ex.file);
  store_.put_install(i);
  json out{{"ok", true}, {"install_id", i.id}, {"provider", i.provider}, {"project_root", i.project_root}, {"project_name", p.name()},
           {"preset", i.preset}, {"state", "connected"}, {"installed_at", iso_utc(i.installed_at)}, {"installed_at_ms", i.installed_at},
           {"settings_path", p.settings_file.string()},
           {"backup_path", std::get<0>(written).empty() ? json(nullptr) : json(std::get<0>(written))},
           {"command", "cd " + shell_quote(i.project_root) + " && claude"}};
  if (!ex.file) out["exclude_skipped_reason"] = ex.skipped_reason;
  reply(res, 200, out);
}

void AgentActivityService::remove(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  auto t = target_of(req, res, false);
  if (!t) return;
  std::lock_guard lock(install_mu_);
  auto folder = resolve_project(t->path);
  if (auto* e = std::get_if<std::string>(&folder)) return fail(res, 400, *e);
  const ProjectFolder& p = std::get<ProjectFolder>(folder);
  auto i = store_.install_for(t->provider, p.root.string());
  if (!i) return fail(res, 404, "No integration is installed for that folder.");
  SettingsRead current = read_settings(p);
  if (current.error) return fail(res, 409, "Can't read settings: " + *current.error + ". Nothing was changed.");
  std::string backup;
  if (current.exists) {
    const json after = remove_hooks(current.value, i->script_path);
    std::error_code ec;
    if (i->created_settings && after == json::object()) {
      // Tarn made this file and nothing else is in it now: the project is left as it was.
      fs::remove(p.settings_file, ec);
      if (fs::is_empty(p.settings_dir, ec)) fs::remove(p.settings_dir, ec);
    } else if (after != current.value) {
      auto written = write_settings(p, after, now_ms());
      if (written.index() == 1) return fail(res, 500, std::get<1>(written) + ".");
      backup = std::get<0>(written);
    }
  }
  std::error_code ec;
  fs::remove(i->script_path, ec);
  store_.delete_install(i->id);
  reply(res, 200, {{"ok", true}, {"provider", i->provider}, {"project_root", i->project_root}, {"state", "missing"},
                   {"backup_path", backup.empty() ? json(nullptr) : json(backup)}});
}

void AgentActivityService::session_only(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  auto t = target_of(req, res, true);
  if (!t) return;
  std::lock_guard lock(install_mu_);
  auto olds = store_.installs(true);
  std::erase_if(olds, [](const Install& i) { return !i.session_only; });
  for (std::size_t n = 0; olds.size() - n >= static_cast<std::size_t>(kMaxSessionOnly); ++n) {
    std::error_code ec;
    fs::remove(olds[n].script_path, ec);
    store_.delete_install(olds[n].id);
  }
  Install i;
  i.id = "cs-" + random_hex(8);
  i.provider = t->provider;
  i.preset = t->preset;
  i.session_only = true;
  i.script_path = (config_.hooks_dir / (i.id + ".sh")).string();
  i.installed_at = now_ms();
  const std::string secret = random_hex(24);
  i.secret_hash = codec::sha256_hex(secret);
  if (auto e = write_script(i.id, secret)) return fail(res, 500, *e);
  store_.put_install(i);
  const std::string settings = json{{"hooks", hook_block(i.preset, i.script_path)}}.dump();
  reply(res, 200, {{"ok", true}, {"preset", i.preset}, {"command", "claude --settings " + shell_quote(settings)},
                   {"installed_at", iso_utc(i.installed_at)}});
}

void AgentActivityService::test_event(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  const std::string receipt = "rcpt-" + random_hex(6);
  const std::int64_t at = now_ms();
  const fs::path tmp = config_.inbox_dir / (".pipeline-" + receipt);
  {
    std::ofstream out(tmp);
    out << report_header(kPipelineInstall, pipeline_secret_, "PipelineTest", at / 1000) << json{{"receipt_id", receipt}}.dump() << "\n";
    if (!out) return fail(res, 500, "cannot write into the agent inbox " + config_.inbox_dir.string());
  }
  std::error_code ec;
  fs::rename(tmp, config_.inbox_dir / ("report.pipeline." + receipt + ".json"), ec);
  if (ec) return fail(res, 500, "cannot write into the agent inbox " + config_.inbox_dir.string());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(wake_mu_);
      wake_now_ = true;
    }
    wake_.notify_all();
    if (auto got = store_.receipt(receipt)) {
      return reply(res, 200, {{"ok", true}, {"receipt_id", receipt}, {"received_at", iso_utc(*got)}, {"received_at_ms", *got}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fail(res, 504, "the inbox reader did not pick up the test report within 5 s");
}

void AgentActivityService::overview(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  reply(res, 200, overview_json(store_.tasks(30), store_.sessions(30), now_ms()));
}

void AgentActivityService::task(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  std::int64_t id = 0;
  try {
    id = std::stoll(req.captures.at(0));
  } catch (...) {
    return fail(res, 400, "bad task id");
  }
  auto t = store_.task(id);
  if (!t) return fail(res, 404, "No such task.");
  auto s = store_.session(t->provider, t->session_id);
  json card = task_card(*t, s, now_ms());
  reply(res, 200, {{"ok", true}, {"task", card}, {"handoff_markdown", card["handoff_markdown"]}});
}

void AgentActivityService::session(const Request& req, Response& res) {
  if (!live_only(req, res)) return;
  auto s = store_.session(req.captures.at(0), req.captures.at(1));
  if (!s) return fail(res, 404, "No such session.");
  json card = session_card(*s, store_.open_task(s->provider, s->session_id), now_ms());
  reply(res, 200, {{"ok", true}, {"session", card}, {"handoff_markdown", card["handoff_markdown"]}});
}

void add_agent_activity_routes(RouteTable& routes, AgentActivityService& s) {
  auto bind = [&s](void (AgentActivityService::*f)(const Request&, Response&)) {
    return [&s, f](const Request& q, Response& r) { (s.*f)(q, r); };
  };
  routes.get("/agent-activity/overview", bind(&AgentActivityService::overview));
  routes.get("/agent-activity/tasks/([0-9]{1,18})", bind(&AgentActivityService::task));
  routes.get("/agent-activity/sessions/([a-z_]{1,40})/([A-Za-z0-9_-]{1,120})", bind(&AgentActivityService::session));
  routes.get("/agent-activity/integrations", bind(&AgentActivityService::integrations));
  routes.get("/agent-activity/integrations/first-report", bind(&AgentActivityService::first_report));
  routes.post("/agent-activity/integrations/preview", bind(&AgentActivityService::preview));
  routes.post("/agent-activity/integrations/session-only", bind(&AgentActivityService::session_only));
  routes.post("/agent-activity/integrations", bind(&AgentActivityService::install));
  routes.del("/agent-activity/integrations", bind(&AgentActivityService::remove));
  routes.post("/agent-activity/test-event", bind(&AgentActivityService::test_event));
}

}  // namespace tarn::backend::agent_activity
