#pragma once
// The native alert that tells the user the desktop could not start.
#include <string>
#include <vector>

namespace tarn::startup_sequence {

inline constexpr const char* kFailureTitle = "Tarn-Monitor could not start";
inline constexpr int kFailureTimeoutSeconds = 300;

// The message trimmed; over 700 scalar values it is cut to 700 followed by "…".
std::string failure_dialog_detail(const std::string& message);

// osascript arguments: the title and detail travel as run arguments, never inside the script.
std::vector<std::string> failure_dialog_osascript_args(const std::string& message);

// The same alert through zenity (program name first): one "Quit" button, no markup, 300 s.
std::vector<std::string> failure_dialog_zenity_argv(const std::string& message);

// Shows the alert with the host's tool and waits until it is dismissed; a missing or failing
// tool is ignored.
void show_failure_dialog(const std::string& message);

}  // namespace tarn::startup_sequence
