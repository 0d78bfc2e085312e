#pragma once
// What the preference operations need from the running application: where the application
// data directory is (resolved, and created, on every call) and the platform that owns the
// windows and the event bus.
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace tarn::platform {
class Platform;
}

namespace tarn::prefs {

// Usually `core::app_data_dir(platform.paths().support_dir, bundle identifier)`.
using DataDirResolver = std::function<Result<std::filesystem::path>()>;

struct PrefsContext {
  DataDirResolver data_dir;
  platform::Platform* platform = nullptr;  // windows and broadcasts; must outlive the context
};

// The path of a document of the application data directory (creating the directory).
Result<std::filesystem::path> document_path(const DataDirResolver& data_dir, const std::string& file_name);

}  // namespace tarn::prefs
