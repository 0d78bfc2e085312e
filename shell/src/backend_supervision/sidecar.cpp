#include "backend_supervision/sidecar.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "json/json.hpp"

namespace tarn::backend_supervision {

std::string_view layout_text(SidecarLayout layout) {
  return layout == SidecarLayout::OneDir ? "OneDir" : "OneFile";
}

std::string target_triple_from_environment(std::string_view default_triple) {
  const char* value = std::getenv("TARGET");
  if (value != nullptr && json::is_valid_utf8(value)) return value;
  return std::string(default_triple);
}

std::vector<Candidate> backend_candidates(const SidecarDirs& dirs) {
  std::vector<Candidate> list;
  if (!dirs.resource_dir) return list;
  const std::string& r = *dirs.resource_dir;
  const std::string base(kBackendBaseName);
  const std::string target = base + "-" + dirs.target_triple;
  const auto one_file = [&](std::string path) { list.push_back({SidecarLayout::OneFile, std::move(path)}); };

  list.push_back({SidecarLayout::OneDir, r + "/tarn-backend-onedir/" + base});
  if (dirs.executable_dir) {
    one_file(*dirs.executable_dir + "/" + base);
    one_file(*dirs.executable_dir + "/" + target);
  }
  one_file(r + "/" + base);
  one_file(r + "/" + target);
  one_file(r + "/binaries/" + base);
  one_file(r + "/binaries/" + target);

  if (!dirs.host_triple.empty() && dirs.host_triple != dirs.target_triple) {
    const std::string host = base + "-" + dirs.host_triple;
    if (dirs.executable_dir) one_file(*dirs.executable_dir + "/" + host);
    one_file(r + "/" + host);
    one_file(r + "/binaries/" + host);
  }
  return list;
}

bool is_existing_candidate(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Result<PackagedBackends> existing_packaged_backends(const SidecarDirs& dirs) {
  if (!dirs.resource_dir) return fail(dirs.resource_dir.error());
  PackagedBackends found;
  for (auto& candidate : backend_candidates(dirs)) {
    found.checked.push_back(candidate.path);
    if (is_existing_candidate(candidate.path)) found.existing.push_back(std::move(candidate));
  }
  return found;
}

std::optional<Candidate> choose_candidate(const std::vector<Candidate>& existing, bool onedir_failed) {
  if (existing.empty()) return std::nullopt;
  if (onedir_failed) {
    for (const auto& candidate : existing) {
      if (candidate.layout == SidecarLayout::OneFile) return candidate;
    }
  }
  return existing.front();
}

Result<Candidate> packaged_backend_choice(const SidecarDirs& dirs, const std::atomic<bool>& onedir_failed,
                                          const DiagnosticSink& diagnostic) {
  auto found = existing_packaged_backends(dirs);
  if (!found) return fail(found.error());
  if (auto chosen = choose_candidate(found->existing, onedir_failed.load())) {
    diagnostic("Resolved packaged backend sidecar (" + std::string(layout_text(chosen->layout)) +
               "): " + chosen->path);
    return *chosen;
  }
  std::string checked;
  for (const auto& path : found->checked) {
    if (!checked.empty()) checked += ", ";
    checked += path;
  }
  std::string message = "Packaged backend sidecar not found. Checked: " + checked;
  diagnostic(message);
  return fail(message);
}

std::vector<std::string> all_packaged_backend_paths(const SidecarDirs& dirs) {
  auto found = existing_packaged_backends(dirs);
  std::vector<std::string> paths;
  if (!found) return paths;
  for (const auto& candidate : found->existing) paths.push_back(candidate.path);
  return paths;
}

}  // namespace tarn::backend_supervision
