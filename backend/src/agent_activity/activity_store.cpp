#include "agent_activity/activity_store.hpp"

namespace tarn::backend::agent_activity {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS installs(
  id TEXT PRIMARY KEY, provider TEXT NOT NULL, project_root TEXT NOT NULL, preset TEXT NOT NULL,
  secret_hash TEXT NOT NULL, script_path TEXT NOT NULL, installed_at INTEGER NOT NULL,
  last_report_at INTEGER, session_only INTEGER NOT NULL DEFAULT 0,
  created_settings INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions(
  provider TEXT NOT NULL, session_id TEXT NOT NULL, install_id TEXT NOT NULL, project_root TEXT NOT NULL,
  state TEXT NOT NULL, last_event TEXT NOT NULL, started_at INTEGER NOT NULL, last_event_at INTEGER NOT NULL,
  ended_at INTEGER, PRIMARY KEY(provider, session_id));
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY, provider TEXT NOT NULL, session_id TEXT NOT NULL, project_root TEXT NOT NULL,
  status TEXT NOT NULL, title TEXT, note TEXT, checks TEXT NOT NULL DEFAULT '[]',
  started_at INTEGER NOT NULL, last_event_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tasks_by_session ON tasks(provider, session_id, id);
CREATE TABLE IF NOT EXISTS receipts(id TEXT PRIMARY KEY, install_id TEXT NOT NULL, event TEXT NOT NULL, received_at INTEGER NOT NULL);
)";

constexpr const char* kInstallCols =
    "id, provider, project_root, preset, secret_hash, script_path, installed_at, last_report_at, session_only, created_settings";

Install read_install(Statement& st) {
  Install i;
  i.id = st.text(0);
  i.provider = st.text(1);
  i.project_root = st.text(2);
  i.preset = st.text(3);
  i.secret_hash = st.text(4);
  i.script_path = st.text(5);
  i.installed_at = st.int64(6);
  if (!st.is_null(7)) i.last_report_at = st.int64(7);
  i.session_only = st.int64(8) != 0;
  i.created_settings = st.int64(9) != 0;
  return i;
}

constexpr const char* kSessionCols =
    "provider, session_id, install_id, project_root, state, last_event, started_at, last_event_at, ended_at";

Session read_session(Statement& st) {
  Session s;
  s.provider = st.text(0);
  s.session_id = st.text(1);
  s.install_id = st.text(2);
  s.project_root = st.text(3);
  s.state = st.text(4);
  s.last_event = st.text(5);
  s.started_at = st.int64(6);
  s.last_event_at = st.int64(7);
  if (!st.is_null(8)) s.ended_at = st.int64(8);
  return s;
}

constexpr const char* kTaskCols = "id, provider, session_id, project_root, status, title, note, checks, started_at, last_event_at";

Task read_task(Statement& st) {
  Task t;
  t.id = st.int64(0);
  t.provider = st.text(1);
  t.session_id = st.text(2);
  t.project_root = st.text(3);
  t.status = st.text(4);
  if (!st.is_null(5)) t.title = st.text(5);
  if (!st.is_null(6)) t.note = st.text(6);
  t.checks = st.text(7);
  t.started_at = st.int64(8);
  t.last_event_at = st.int64(9);
  return t;
}

}  // namespace

ActivityStore::ActivityStore(const std::string& path) : db_(path) { db_.exec(kSchema); }

void ActivityStore::put_install(const Install& i) {
  std::lock_guard lock(mu_);
  db_.prepare(std::string("INSERT OR REPLACE INTO installs(") + kInstallCols + ") VALUES(?,?,?,?,?,?,?,?,?,?)")
      .bind(1, i.id).bind(2, i.provider).bind(3, i.project_root).bind(4, i.preset).bind(5, i.secret_hash)
      .bind(6, i.script_path).bind(7, i.installed_at).bind(8, i.last_report_at).bind(9, i.session_only)
      .bind(10, i.created_settings)
      .run();
}

void ActivityStore::delete_install(const std::string& id) {
  std::lock_guard lock(mu_);
  db_.prepare("DELETE FROM installs WHERE id = ?").bind(1, id).run();
}

std::optional<Install> ActivityStore::install(const std::string& id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kInstallCols + " FROM installs WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_install(st);
}

std::optional<Install> ActivityStore::install_for(const std::string& provider, const std::string& project_root) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kInstallCols +
                        " FROM installs WHERE provider = ? AND project_root = ? AND session_only = 0 ORDER BY installed_at DESC");
  st.bind(1, provider).bind(2, project_root);
  if (!st.step()) return std::nullopt;
  return read_install(st);
}

std::vector<Install> ActivityStore::installs(bool include_session_only) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kInstallCols + " FROM installs WHERE session_only <= ? ORDER BY installed_at");
  st.bind(1, include_session_only ? 1 : 0);
  std::vector<Install> out;
  while (st.step()) out.push_back(read_install(st));
  return out;
}

void ActivityStore::mark_report(const std::string& install_id, std::int64_t at) {
  std::lock_guard lock(mu_);
  db_.prepare("UPDATE installs SET last_report_at = ? WHERE id = ?").bind(1, at).bind(2, install_id).run();
}

void ActivityStore::upsert_session(const Session& s) {
  std::lock_guard lock(mu_);
  db_.prepare(std::string("INSERT OR REPLACE INTO sessions(") + kSessionCols + ") VALUES(?,?,?,?,?,?,?,?,?)")
      .bind(1, s.provider).bind(2, s.session_id).bind(3, s.install_id).bind(4, s.project_root).bind(5, s.state)
      .bind(6, s.last_event).bind(7, s.started_at).bind(8, s.last_event_at).bind(9, s.ended_at)
      .run();
}

std::optional<Session> ActivityStore::session(const std::string& provider, const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kSessionCols + " FROM sessions WHERE provider = ? AND session_id = ?");
  st.bind(1, provider).bind(2, session_id);
  if (!st.step()) return std::nullopt;
  return read_session(st);
}

std::vector<Session> ActivityStore::sessions(int limit) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kSessionCols + " FROM sessions ORDER BY last_event_at DESC LIMIT ?");
  st.bind(1, limit);
  std::vector<Session> out;
  while (st.step()) out.push_back(read_session(st));
  return out;
}

std::int64_t ActivityStore::add_task(const Task& t) {
  std::lock_guard lock(mu_);
  db_.prepare("INSERT INTO tasks(provider, session_id, project_root, status, title, note, checks, started_at, last_event_at)"
              " VALUES(?,?,?,?,?,?,?,?,?)")
      .bind(1, t.provider).bind(2, t.session_id).bind(3, t.project_root).bind(4, t.status).bind(5, t.title)
      .bind(6, t.note).bind(7, t.checks).bind(8, t.started_at).bind(9, t.last_event_at)
      .run();
  return db_.last_insert_id();
}

void ActivityStore::update_task(const Task& t) {
  std::lock_guard lock(mu_);
  db_.prepare("UPDATE tasks SET status = ?, title = ?, note = ?, checks = ?, last_event_at = ? WHERE id = ?")
      .bind(1, t.status).bind(2, t.title).bind(3, t.note).bind(4, t.checks).bind(5, t.last_event_at).bind(6, t.id)
      .run();
}

std::optional<Task> ActivityStore::open_task(const std::string& provider, const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kTaskCols + " FROM tasks WHERE provider = ? AND session_id = ? ORDER BY id DESC LIMIT 1");
  st.bind(1, provider).bind(2, session_id);
  if (!st.step()) return std::nullopt;
  return read_task(st);
}

std::optional<Task> ActivityStore::task(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kTaskCols + " FROM tasks WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_task(st);
}

std::vector<Task> ActivityStore::tasks(int limit) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kTaskCols + " FROM tasks ORDER BY last_event_at DESC, id DESC LIMIT ?");
  st.bind(1, limit);
  std::vector<Task> out;
  while (st.step()) out.push_back(read_task(st));
  return out;
}

void ActivityStore::add_receipt(const std::string& id, const std::string& install_id, const std::string& event, std::int64_t at) {
  std::lock_guard lock(mu_);
  db_.prepare("INSERT OR REPLACE INTO receipts(id, install_id, event, received_at) VALUES(?,?,?,?)")
      .bind(1, id).bind(2, install_id).bind(3, event).bind(4, at).run();
  db_.prepare("DELETE FROM receipts WHERE id NOT IN (SELECT id FROM receipts ORDER BY received_at DESC LIMIT 1000)").run();
}

std::optional<std::int64_t> ActivityStore::receipt(const std::string& id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT received_at FROM receipts WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return st.int64(0);
}

}  // namespace tarn::backend::agent_activity
