#include "agent_activity/agent_activity_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "agent_activity/activity_cards.hpp"
#include "agent_activity/hook_settings.hpp"
#include "agent_activity/project_settings.hpp"
#include "agent_activity/transcript_reader.hpp"
#include "codec/digest.hpp"
#include "files/dir_walk.hpp"
#include "files/private_dir.hpp"
#include "files/regular_file.hpp"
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

bool excludes_settings(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line == kExcludeLine || line == "/.claude/settings.local.json" || line == ".claude/settings.local.json") return true;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return false;
}

// The repository's ".git/info" folder, reached inside the opened project without following a
// link at any step (a link there would send the line to a file outside the project); with
// `create` a missing "info" folder is made. Empty with `why` set when it is not ours to edit.
files::UniqueFd git_info(const ProjectFolder& p, bool create, std::string& why) {
  auto git = files::open_subdir(p.root_fd->get(), ".git");
  if (!git) {
    why = git.error() == "missing"       ? "not a git repository"
          : git.error() == "not a folder" ? "a linked git worktree; add .claude/settings.local.json to your ignore rules yourself"
                                          : ".git is a link";
    return {};
  }
  auto info = create ? files::make_subdir(git->get(), "info", 0755) : files::open_subdir(git->get(), "info");
  if (!info) {
    if (info.error() == "missing") return {};  // made by the install
    why = info.error() == "a symbolic link" ? ".git/info is a link" : ".git/info is not a folder";
    return {};
  }
  return std::move(*info);
}

ExcludePlan exclude_plan(const ProjectFolder& p) {
  std::string why;
  files::UniqueFd info = git_info(p, false, why);
  if (!why.empty()) return {std::nullopt, why};
  const fs::path exclude = p.root / ".git" / "info" / "exclude";
  if (!info.valid()) return {exclude, ""};
  auto current = files::read_regular(info.get(), "exclude", 1u << 20);
  if (!current && current.error() == "missing") return {exclude, ""};
  if (!current) return {std::nullopt, ".git/info/exclude is " + current.error()};
  if (excludes_settings(*current)) return {std::nullopt, "already excluded from git"};
  return {exclude, ""};
}

void apply_exclude(const ProjectFolder& p) {
  std::string why;
  files::UniqueFd info = git_info(p, true, why);
  if (!info.valid()) return;
  files::UniqueFd fd(::openat(info.get(), "exclude", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string line = std::string("\n# Tarn-Monitor: local agent hooks\n") + kExcludeLine + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd.get(), line.data(), line.size());
}

// Our own folder for the activity database, private folders for the inbox and the scripts.
AgentActivityConfig checked(AgentActivityConfig c) {
  if (auto r = files::check_own_dir(fs::absolute(c.db_path).parent_path()); !r)
    throw std::runtime_error("the folder of " + c.db_path.string() + " cannot be trusted: " + r.error());
  for (const fs::path& d : {c.inbox_dir, c.hooks_dir})
    if (auto r = files::ensure_private_dir(d); !r) throw std::runtime_error(r.error());
  return c;
}

}  // namespace

AgentActivityConfig agent_activity_config(const std::string& tarn_db, const char* inbox_env, const char* db_env) {
  const fs::path data = fs::absolute(fs::path(tarn_db)).parent_path();
  AgentActivityConfig c;
  c.inbox_dir = inbox_env && *inbox_env ? fs::path(inbox_env) : data / "agent-inbox";
  c.db_path = db_env && *db_env ? fs::path(db_env) : data / "agent_activity.db";
  c.hooks_dir = data / "agent-hooks";
  c.claude_projects_dir = claude_projects_dir(std::getenv("CLAUDE_CONFIG_DIR"), std::getenv("HOME"));
  return c;
}

AgentActivityService::AgentActivityService(AgentActivityConfig config)
    : config_(checked(std::move(config))), store_(config_.db_path.string()), pipeline_secret_(random_hex(24)) {}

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
  int accepted = 0;
  auto inbox = files::open_dir_no_links(fs::absolute(config_.inbox_dir));
  if (!inbox) return 0;
  const int dir = inbox->get();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(config_.inbox_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    names.push_back(name);
    if (names.size() >= 500) break;  // the rest on the next pass
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (stopping_) break;
    // Without blocking and without following a link: a FIFO or a device named *.json is
    // dropped like any other bad report instead of holding the reader (and the shutdown).
    std::string text;
    if (auto file = files::open_regular(dir, name.c_str()); file && file->st.st_uid == ::geteuid())
      if (auto read = files::read_all(*file, kMaxReportBytes)) text = std::move(*read);
    ::unlinkat(dir, name.c_str(), 0);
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
  ObservedEvent ev = observe(r, install.preset, [this](const std::string& transcript) {
    return last_assistant_text(config_.claude_projects_dir, transcript);
  });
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
      if (state == "connected" && !script_intact(i.script_path)) state = "incomplete";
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
  if (ex.file) apply_exclude(p);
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
    if (i->created_settings && after == json::object()) {
      // Tarn made this file and nothing else is in it now: the project is left as it was.
      remove_settings(p);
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
  const std::string tmp = ".pipeline-" + receipt;
  const std::string name = "report.pipeline." + receipt + ".json";
  auto inbox = files::open_dir_no_links(fs::absolute(config_.inbox_dir));
  const std::string text =
      report_header(kPipelineInstall, pipeline_secret_, "PipelineTest", at / 1000) + json{{"receipt_id", receipt}}.dump() + "\n";
  if (!inbox || !files::write_new_file(inbox->get(), tmp.c_str(), text, 0600) ||
      ::renameat(inbox->get(), tmp.c_str(), inbox->get(), name.c_str()) != 0) {
    if (inbox) ::unlinkat(inbox->get(), tmp.c_str(), 0);
    return fail(res, 500, "cannot write into the agent inbox " + config_.inbox_dir.string());
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until && !stopping_) {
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
  fail(res, 504, stopping_ ? "the backend is stopping" : "the inbox reader did not pick up the test report within 5 s");
}

bool AgentActivityService::script_intact(const std::string& path) const {
  // A script someone else could have written would run as the user at the agent's next event.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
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
