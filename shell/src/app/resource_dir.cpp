#include "app/resource_dir.hpp"

#include <filesystem>

namespace tarn::app {

std::string resource_dir_for(const std::string& executable_dir, const std::string& build_executable_dir,
                             const std::string& build_resource_dir) {
  std::error_code ignored;
  if (std::filesystem::equivalent(executable_dir, build_executable_dir, ignored)) return build_resource_dir;
  return (std::filesystem::path(executable_dir) / ".." / "lib" / "tarn-monitor").lexically_normal().string();
}

backend_supervision::SidecarDirs sidecar_dirs(const std::optional<std::string>& executable_path,
                                              const std::optional<std::string>& resource_override) {
  backend_supervision::SidecarDirs dirs;
  if (executable_path) {
    auto parent = std::filesystem::path(*executable_path).parent_path();
    if (!parent.empty()) dirs.executable_dir = parent.string();
  }
  if (resource_override) {
    dirs.resource_dir = *resource_override;
  } else if (dirs.executable_dir) {
    dirs.resource_dir = resource_dir_for(*dirs.executable_dir, TARN_BUILD_EXECUTABLE_DIR, TARN_BUILD_RESOURCE_DIR);
  } else {
    dirs.resource_dir = fail("the program's own folder is unknown");
  }
  dirs.target_triple = backend_supervision::target_triple_from_environment(TARN_DEFAULT_TARGET_TRIPLE);
  dirs.host_triple = TARN_HOST_TRIPLE;
  return dirs;
}

}  // namespace tarn::app
