#include "agent_activity/project_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn::backend::agent_activity {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool inside(const fs::path& child, const fs::path& root) {
  auto c = child.begin(), r = root.begin();
  for (; r != root.end(); ++r, ++c)
    if (c == child.end() || *c != *r) return false;
  return true;
}

// The entry itself, not what a link points at.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

std::optional<std::string> read_whole(const fs::path& p, std::string& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (4 << 20)) {
    ::close(fd);
    return std::string("not a regular file of at most 4 MiB");
  }
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return std::nullopt;
}

std::optional<std::string> write_new(const fs::path& p, const std::string& text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(p.c_str());
      return std::string("write failed");
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    ::unlink(p.c_str());
    return std::string("sync failed");
  }
  return std::nullopt;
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
  ProjectFolder p;
  p.root = root;
  p.settings_dir = root / ".claude";
  p.settings_file = p.settings_dir / "settings.local.json";
  if (is_link(p.settings_dir) || is_link(p.settings_file))
    return std::string("The project's .claude settings are a link to somewhere else; Tarn changes files inside the project only.");
  if (fs::exists(p.settings_dir, ec)) {
    const fs::path real = fs::canonical(p.settings_dir, ec);
    if (ec || !inside(real, root) || !fs::is_directory(real, ec))
      return std::string("The project's .claude folder is not a folder inside the project.");
  }
  return p;
}

std::string settings_text(const json& value) { return value.dump(2) + "\n"; }

SettingsRead read_settings(const ProjectFolder& p) {
  SettingsRead out;
  std::error_code ec;
  if (is_link(p.settings_file)) {
    out.exists = true;
    out.error = "the settings file is a link";
    return out;
  }
  if (!fs::exists(p.settings_file, ec)) return out;
  out.exists = true;
  if (auto e = read_whole(p.settings_file, out.text)) {
    out.error = "cannot read " + p.settings_file.string() + ": " + *e;
    return out;
  }
  if (out.text.find_first_not_of(" \t\r\n") == std::string::npos) {
    out.value = json::object();  // an empty file is an empty settings object
    return out;
  }
  json j = json::parse(out.text, nullptr, false);
  if (j.is_discarded()) out.error = p.settings_file.string() + " is not valid JSON; fix or move it first";
  else if (!j.is_object()) out.error = p.settings_file.string() + " does not hold a JSON object";
  else out.value = std::move(j);
  return out;
}

std::variant<std::string, std::string> write_settings(const ProjectFolder& p, const json& value, std::int64_t now_ms) {
  using Out = std::variant<std::string, std::string>;
  std::error_code ec;
  if (!fs::exists(p.settings_dir, ec)) {
    if (::mkdir(p.settings_dir.c_str(), 0755) != 0 && errno != EEXIST)
      return Out(std::in_place_index<1>, "cannot create " + p.settings_dir.string() + ": " + std::strerror(errno));
  }
  if (is_link(p.settings_dir) || is_link(p.settings_file))
    return Out(std::in_place_index<1>, std::string("the project's .claude settings are a link; nothing was written"));
  std::string backup;
  SettingsRead current = read_settings(p);
  if (current.exists) {
    if (current.error) return Out(std::in_place_index<1>, *current.error);
    backup = (p.settings_dir / ("settings.local.json.tarn-backup-" + std::to_string(now_ms))).string();
    if (auto e = write_new(backup, current.text))
      return Out(std::in_place_index<1>, "cannot keep a backup (" + *e + "); nothing was changed");
  }
  const fs::path tmp = p.settings_dir / (".settings.local.json.tarn-" + std::to_string(now_ms) + "-" + std::to_string(::getpid()));
  if (auto e = write_new(tmp, settings_text(value))) return Out(std::in_place_index<1>, "cannot write the settings: " + *e);
  if (::rename(tmp.c_str(), p.settings_file.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Out(std::in_place_index<1>, "cannot replace the settings: " + why);
  }
  return Out(std::in_place_index<0>, backup);
}

}  // namespace tarn::backend::agent_activity
