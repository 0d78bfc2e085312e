#pragma once
// Files and processes as the desktop tests look at them: whole-file reads and the /proc view of
// the programs a driver started.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" char** environ;

namespace tarn::gui_testing {

// This process's environment with HOME and the XDG folders moved into `home`, so whatever a
// test starts never touches the real user's files; with `isolated_name`, the program also runs
// as an isolated copy of its own (own sockets, ports and data folder).
inline std::vector<std::string> environment_in(const std::filesystem::path& home, const std::string& isolated_name = "") {
  std::vector<std::string> out{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string()};
  if (!isolated_name.empty()) out.push_back("TARN_ISOLATED_IDENTITY=" + isolated_name);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (key != "HOME" && key != "XDG_DATA_HOME" && key != "XDG_CONFIG_HOME" && key != "XDG_CACHE_HOME" &&
        key != "TARN_ISOLATED_IDENTITY") {
      out.push_back(entry);
    }
  }
  return out;
}

// Starts argv with `extra` ahead of this process's environment (so its values win), standard
// output and error appended to `log`; -1 when it could not be started.
inline pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                          const std::filesystem::path& log) {
  std::vector<std::string> env_text(extra);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env, args;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy(argv);
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Alive and not yet reaped by whoever owns it.
inline bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace tarn::gui_testing
