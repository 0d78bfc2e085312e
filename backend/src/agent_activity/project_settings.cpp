#include "agent_activity/project_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/dir_walk.hpp"
#include "files/regular_file.hpp"

namespace tarn::backend::agent_activity {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSettingsDir = ".claude";
constexpr const char* kSettingsName = "settings.local.json";
constexpr std::size_t kMaxSettingsBytes = 4u << 20;

const char* const kLinked = "The project's .claude settings are a link to somewhere else; Tarn changes files inside the project only.";

// The settings as they are in the opened ".claude" folder.
SettingsRead read_in(int claude_fd, const fs::path& shown) {
  SettingsRead out;
  auto file = files::open_regular(claude_fd, kSettingsName);
  if (!file) {
    if (file.error() == "missing") return out;
    out.exists = true;
    out.error = file.error() == "a symbolic link" ? std::string("the settings file is a link")
                                                  : "cannot read " + shown.string() + ": " + file.error();
    return out;
  }
  out.exists = true;
  auto text = files::read_all(*file, kMaxSettingsBytes);
  if (!text) {
    out.error = "cannot read " + shown.string() + ": " + text.error();
    return out;
  }
  out.text = std::move(*text);
  if (out.text.find_first_not_of(" \t\r\n") == std::string::npos) {
    out.value = json::object();  // an empty file is an empty settings object
    return out;
  }
  json j = json::parse(out.text, nullptr, false);
  if (j.is_discarded()) out.error = shown.string() + " is not valid JSON; fix or move it first";
  else if (!j.is_object()) out.error = shown.string() + " does not hold a JSON object";
  else out.value = std::move(j);
  return out;
}

}  // namespace

std::variant<ProjectFolder, std::string> resolve_project(const std::string& path) {
  if (path.empty()) return std::string("Choose a project folder first.");
  if (path.size() > 4096 || path.find('\0') != std::string::npos) return std::string("That folder path is not usable.");
  const fs::path given(path);
  if (!given.is_absolute()) return std::string("Give the project folder as a full path (starting with /).");
  std::error_code ec;
  const fs::path root = fs::canonical(given, ec);
  if (ec || !fs::is_directory(root, ec)) return std::string("That folder does not exist: ") + path;
  if (root == root.root_path()) return std::string("Choose a project folder, not the whole disk.");
  auto opened = files::open_dir_no_links(root);
  if (!opened) return std::string("That folder changed while it was opened: ") + path;
  ProjectFolder p;
  p.root = root;
  p.settings_dir = root / kSettingsDir;
  p.settings_file = p.settings_dir / kSettingsName;
  p.root_fd = std::make_shared<const files::UniqueFd>(std::move(*opened));
  auto claude = files::open_subdir(p.root_fd->get(), kSettingsDir);
  if (!claude && claude.error() == "a symbolic link") return std::string(kLinked);
  if (!claude && claude.error() != "missing") return std::string("The project's .claude folder is not a folder inside the project.");
  if (claude) {
    struct stat st {};
    if (::fstatat(claude->get(), kSettingsName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return std::string(kLinked);
  }
  return p;
}

std::string settings_text(const json& value) { return value.dump(2) + "\n"; }

SettingsRead read_settings(const ProjectFolder& p) {
  auto claude = files::open_subdir(p.root_fd->get(), kSettingsDir);
  if (!claude) {
    SettingsRead out;
    if (claude.error() == "missing") return out;
    out.exists = true;
    out.error = claude.error() == "a symbolic link" ? "the project's .claude folder is a link" : "cannot read " + p.settings_dir.string();
    return out;
  }
  return read_in(claude->get(), p.settings_file);
}

std::variant<std::string, std::string> write_settings(const ProjectFolder& p, const json& value, std::int64_t now_ms) {
  using Out = std::variant<std::string, std::string>;
  // From here on every name is taken inside this one opened folder: swapping ".claude" for a
  // link now changes nothing about where the files go.
  auto claude = files::make_subdir(p.root_fd->get(), kSettingsDir, 0755);
  if (!claude && claude.error() == "a symbolic link")
    return Out(std::in_place_index<1>, std::string("the project's .claude settings are a link; nothing was written"));
  if (!claude) return Out(std::in_place_index<1>, "cannot create " + p.settings_dir.string() + ": " + claude.error());
  const int dir = claude->get();
  std::string backup;
  SettingsRead current = read_in(dir, p.settings_file);
  if (current.exists) {
    if (current.error) return Out(std::in_place_index<1>, *current.error);
    const std::string name = std::string(kSettingsName) + ".tarn-backup-" + std::to_string(now_ms);
    if (auto r = files::write_new_file(dir, name.c_str(), current.text, 0644); !r)
      return Out(std::in_place_index<1>, "cannot keep a backup (" + r.error() + "); nothing was changed");
    backup = (p.settings_dir / name).string();
  }
  const std::string tmp = "." + std::string(kSettingsName) + ".tarn-" + std::to_string(now_ms) + "-" + std::to_string(::getpid());
  if (auto r = files::write_new_file(dir, tmp.c_str(), settings_text(value), 0644); !r)
    return Out(std::in_place_index<1>, "cannot write the settings: " + r.error());
  if (::renameat(dir, tmp.c_str(), dir, kSettingsName) != 0) {
    const std::string why = std::strerror(errno);
    ::unlinkat(dir, tmp.c_str(), 0);
    return Out(std::in_place_index<1>, "cannot replace the settings: " + why);
  }
  ::fsync(dir);  // the rename itself survives a power loss
  return Out(std::in_place_index<0>, backup);
}

void remove_settings(const ProjectFolder& p) {
  auto claude = files::open_subdir(p.root_fd->get(), kSettingsDir);
  if (!claude) return;
  ::unlinkat(claude->get(), kSettingsName, 0);
  // Only an empty real folder goes; a link put there meanwhile is not a folder to remove.
  ::unlinkat(p.root_fd->get(), kSettingsDir, AT_REMOVEDIR);
}

}  // namespace tarn::backend::agent_activity
