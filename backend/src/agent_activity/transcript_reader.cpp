#include "agent_activity/transcript_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "files/regular_file.hpp"

namespace tarn::backend::agent_activity {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kTailBytes = 256 * 1024;

// The names below `root` that lead to `path`, or nothing when it is not below it.
std::optional<std::vector<std::string>> steps_below(const fs::path& root, const fs::path& path) {
  if (root.empty()) return std::nullopt;
  const fs::path rel = path.lexically_relative(root.lexically_normal());
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  std::vector<std::string> steps;
  for (const fs::path& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == "..") return std::nullopt;
    steps.push_back(s);
  }
  // A transcript sits in the folder of its project, never in the projects folder itself.
  if (steps.size() < 2) return std::nullopt;
  return steps;
}

// Opens the file at `steps` below `root`, refusing a link at every step.
Result<files::OpenedFile> open_below(const fs::path& root, const std::vector<std::string>& steps) {
  files::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail("no projects folder");
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    files::UniqueFd next(::openat(dir.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail("not a folder");
    dir = std::move(next);
  }
  return files::open_regular(dir.get(), steps.back().c_str());
}

std::optional<std::string> last_text_in(std::string_view tail) {
  std::size_t end = tail.size();
  while (end > 0) {
    std::size_t start = tail.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const json line = json::parse(tail.substr(start, end - start), nullptr, false);
    end = start == 0 ? 0 : start - 1;
    if (!line.is_object() || line.value("type", "") != "assistant" || !line.contains("message") || !line["message"].is_object())
      continue;
    const json& content = line["message"].value("content", json());
    std::string out;
    if (content.is_string()) out = content.get<std::string>();
    else if (content.is_array())
      for (const json& part : content)
        if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
          out += (out.empty() ? "" : "\n") + part["text"].get<std::string>();
    if (out.find_first_not_of(" \t\r\n") != std::string::npos) return out;
  }
  return std::nullopt;
}

}  // namespace

fs::path claude_projects_dir(const char* config_dir_env, const char* home_env) {
  if (config_dir_env && *config_dir_env == '/') return fs::path(config_dir_env) / "projects";
  if (home_env && *home_env == '/') return fs::path(home_env) / ".claude" / "projects";
  return {};
}

std::optional<std::string> last_assistant_text(const fs::path& projects_dir, const std::string& transcript_path) {
  if (transcript_path.size() > 4096 || !transcript_path.ends_with(".jsonl") || transcript_path.find('\0') != std::string::npos)
    return std::nullopt;
  const fs::path path = fs::path(transcript_path).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  // The path as Claude Code wrote it may run through a link to its config folder (a dotfiles
  // checkout); below the projects folder nothing is followed.
  std::error_code ec;
  const fs::path real_root = fs::canonical(projects_dir, ec);
  if (ec) return std::nullopt;
  auto steps = steps_below(projects_dir, path);
  if (!steps) steps = steps_below(real_root, path);
  if (!steps) return std::nullopt;
  auto file = open_below(real_root, *steps);
  if (!file || file->st.st_uid != ::geteuid()) return std::nullopt;
  auto tail = files::read_tail(*file, kTailBytes);
  if (!tail) return std::nullopt;
  return last_text_in(*tail);
}

}  // namespace tarn::backend::agent_activity
