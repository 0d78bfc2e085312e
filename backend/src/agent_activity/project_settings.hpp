#pragma once
// The one file an install changes: "<project>/.claude/settings.local.json". The folder the user
// names is resolved once and opened; every later step is taken relative to the opened folder
// without following a link (a ".claude" folder or settings file that is a link is refused), so
// a path swapped in meanwhile cannot redirect a write out of the project. Writes replace the
// file atomically and a copy of the previous content is kept beside it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "files/unique_fd.hpp"

namespace tarn::backend::agent_activity {

struct ProjectFolder {
  std::filesystem::path root;           // canonical
  std::filesystem::path settings_dir;   // root/.claude (for the texts shown to the user)
  std::filesystem::path settings_file;  // root/.claude/settings.local.json
  std::shared_ptr<const files::UniqueFd> root_fd;  // the project folder, opened once
  std::string name() const { return root.filename().string(); }
};

// An absolute path to an existing folder other than "/"; an error text for the user otherwise.
std::variant<ProjectFolder, std::string> resolve_project(const std::string& path);

struct SettingsRead {
  bool exists = false;
  std::string text;            // the file as it is
  nlohmann::json value;        // object; null when the file does not exist
  std::optional<std::string> error;  // unreadable, not JSON, not an object, or a link
};

SettingsRead read_settings(const ProjectFolder& p);

// Writes `value` (two-space indent) after copying the current file, when there is one, to
// "settings.local.json.tarn-backup-<ms>"; returns the backup's path (empty when none was
// needed), or an error text.
std::variant<std::string, std::string> write_settings(const ProjectFolder& p, const nlohmann::json& value, std::int64_t now_ms);

// Removes the settings file, and the ".claude" folder when that leaves it empty.
void remove_settings(const ProjectFolder& p);

std::string settings_text(const nlohmann::json& value);

}  // namespace tarn::backend::agent_activity
