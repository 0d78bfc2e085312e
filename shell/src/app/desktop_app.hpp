#pragma once
// The process entry and the composition of every module: the single-instance guard first, then
// the platform, the managed state records, the command table, the setup hook and the run-loop
// callback, and the run loop for the rest of the process.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assets/asset_table.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tarn::app {

struct AppOptions {
  std::string identifier;             // this build's bundle identifier
  std::string production_identifier;  // the production bundle identifier
  std::optional<std::string> resource_dir;  // default: by resource_dir_for
  assets::AssetTable assets;                // the embedded pages
  // The startup failure alert; empty: the host's native dialog.
  std::function<void(const std::string& message)> failure_dialog;
};

using PlatformFactory = std::function<Result<std::unique_ptr<platform::Platform>>()>;

// Returns the exit status: 0 for a second instance (after handing over the focus request),
// otherwise the run loop's.
int desktop_main(const AppOptions& options, const PlatformFactory& make_platform);

}  // namespace tarn::app
