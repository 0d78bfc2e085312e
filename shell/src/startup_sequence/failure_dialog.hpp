#pragma once
// The native alert that tells the user the desktop could not start.
#include <functional>
#include <string>
#include <vector>

#include "backend_supervision/tool_run.hpp"

namespace tarn::startup_sequence {

inline constexpr const char* kFailureTitle = "Tarn-Monitor could not start";
inline constexpr int kFailureTimeoutSeconds = 300;

// The message trimmed; over 700 scalar values it is cut to 700 followed by "…".
std::string failure_dialog_detail(const std::string& message);

// The alert through zenity (program name first): one "Quit" button, no markup, 300 s. The
// macOS form is in shell/src/macos/.
std::vector<std::string> failure_dialog_zenity_argv(const std::string& message,
                                                    const std::string& title = kFailureTitle);

// The title of the alert that ends the backend's restarts.
inline constexpr const char* kBackendStoppedTitle = "Tarn-Monitor's backend keeps stopping";

// Shows the alert and waits until it is dismissed. zenity is tried first (it is a test
// dependency and may be missing on a user's machine); when it cannot be run, the toolkit's own
// alert (`toolkit_alert`, title and detail) is shown instead, so the user always sees it.
using ToolRunner = std::function<Result<backend_supervision::ToolRun>(const std::vector<std::string>&)>;
using ToolkitAlert = std::function<void(const std::string& title, const std::string& detail)>;
void show_alert(const std::string& title, const std::string& message, const ToolkitAlert& toolkit_alert,
                const ToolRunner& run = [](const std::vector<std::string>& argv) { return backend_supervision::run_tool(argv); });

// The startup failure alert through show_alert.
void show_failure_dialog(const std::string& message, const ToolkitAlert& toolkit_alert = {});

}  // namespace tarn::startup_sequence
