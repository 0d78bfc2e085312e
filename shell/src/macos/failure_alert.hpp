#pragma once
// The macOS form of the startup failure alert (osascript); see browser_tools.hpp for why the
// macOS forms are kept. The Linux program shows it through zenity or the toolkit
// (startup_sequence/failure_dialog.hpp).
#include <string>
#include <vector>

namespace tarn::macos {

// osascript arguments: the title and detail travel as run arguments, never inside the script.
std::vector<std::string> failure_alert_osascript_args(const std::string& message);

}  // namespace tarn::macos
