#include "startup_sequence/failure_dialog.hpp"

#include "backend_supervision/text.hpp"
#include "backend_supervision/tool_run.hpp"

namespace tarn::startup_sequence {

using backend_supervision::trim_unicode;
using backend_supervision::utf8_length;
using backend_supervision::utf8_prefix;

std::string failure_dialog_detail(const std::string& message) {
  std::string_view trimmed = trim_unicode(message);
  if (utf8_length(trimmed) <= 700) return std::string(trimmed);
  return std::string(utf8_prefix(trimmed, 700)) + "\u2026";
}

std::vector<std::string> failure_dialog_zenity_argv(const std::string& message, const std::string& title) {
  return {"zenity",
          "--error",
          "--no-markup",
          "--title",
          title,
          "--text",
          failure_dialog_detail(message),
          "--ok-label",
          "Quit",
          "--timeout",
          std::to_string(kFailureTimeoutSeconds)};
}

void show_alert(const std::string& title, const std::string& message, const ToolkitAlert& toolkit_alert,
                const ToolRunner& run) {
  auto shown = run(failure_dialog_zenity_argv(message, title));
  // Not on PATH: the spawn fails, or the shell-style lookup ends in 127.
  const bool ran = shown && !(shown->exited && shown->exit_code == 127);
  if (!ran && toolkit_alert) toolkit_alert(title, failure_dialog_detail(message));
}

void show_failure_dialog(const std::string& message, const ToolkitAlert& toolkit_alert) {
  show_alert(kFailureTitle, message, toolkit_alert);
}

}  // namespace tarn::startup_sequence
