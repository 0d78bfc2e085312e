#pragma once
// Where the shipped backend is looked for. In the build tree the program sits in
// <build>/shell and the backend is linked into <build>/shell/resources; an installed program
// sits in <prefix>/bin with its resources in <prefix>/lib/tarn-monitor.
#include <optional>
#include <string>

#include "backend_supervision/sidecar.hpp"

namespace tarn::app {

std::string resource_dir_for(const std::string& executable_dir, const std::string& build_executable_dir,
                             const std::string& build_resource_dir);

// The folders of this program (X from its own path, R by the rule above), the target triple
// from `TARGET` and this host's own triple.
backend_supervision::SidecarDirs sidecar_dirs(const std::optional<std::string>& executable_path,
                                              const std::optional<std::string>& resource_override);

}  // namespace tarn::app
