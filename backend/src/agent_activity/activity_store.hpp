#pragma once
// The agent activity database (its own SQLite file): installs with the hash of their secret,
// observed sessions and tasks, and the receipts of accepted reports. Nothing here is spend:
// these rows never reach the usage tables.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.hpp"

namespace tarn::backend::agent_activity {

struct Install {
  std::string id;
  std::string provider;
  std::string project_root;
  std::string preset;
  std::string secret_hash;
  std::string script_path;
  std::int64_t installed_at = 0;
  std::optional<std::int64_t> last_report_at;
  bool session_only = false;
  bool created_settings = false;  // the install made the settings file (and maybe its folder)
};

struct Session {
  std::string provider, session_id, install_id, project_root, state, last_event;
  std::int64_t started_at = 0, last_event_at = 0;
  std::optional<std::int64_t> ended_at;
};

struct Task {
  std::int64_t id = 0;
  std::string provider, session_id, project_root, status;
  std::optional<std::string> title, note;
  std::string checks = "[]";  // JSON list of {"command", "ok"}
  std::int64_t started_at = 0, last_event_at = 0;
};

class ActivityStore {
 public:
  explicit ActivityStore(const std::string& path);

  void put_install(const Install& i);
  void delete_install(const std::string& id);
  std::optional<Install> install(const std::string& id);
  std::optional<Install> install_for(const std::string& provider, const std::string& project_root);
  std::vector<Install> installs(bool include_session_only);
  void mark_report(const std::string& install_id, std::int64_t at);

  void upsert_session(const Session& s);
  std::optional<Session> session(const std::string& provider, const std::string& session_id);
  std::vector<Session> sessions(int limit);

  std::int64_t add_task(const Task& t);
  void update_task(const Task& t);
  std::optional<Task> open_task(const std::string& provider, const std::string& session_id);  // the newest of the session
  std::optional<Task> task(std::int64_t id);
  std::vector<Task> tasks(int limit);

  void add_receipt(const std::string& id, const std::string& install_id, const std::string& event, std::int64_t at);
  std::optional<std::int64_t> receipt(const std::string& id);

 private:
  std::mutex mu_;
  Database db_;
};

}  // namespace tarn::backend::agent_activity
