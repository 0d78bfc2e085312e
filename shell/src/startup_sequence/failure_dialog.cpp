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

std::vector<std::string> failure_dialog_osascript_args(const std::string& message) {
  return {"-e",
          "on run argv",
          "-e",
          "display alert (item 1 of argv) message (item 2 of argv) as critical buttons {\"Quit\"} default "
          "button \"Quit\" giving up after 300",
          "-e",
          "end run",
          kFailureTitle,
          failure_dialog_detail(message)};
}

std::vector<std::string> failure_dialog_zenity_argv(const std::string& message) {
  return {"zenity",
          "--error",
          "--no-markup",
          "--title",
          kFailureTitle,
          "--text",
          failure_dialog_detail(message),
          "--ok-label",
          "Quit",
          "--timeout",
          std::to_string(kFailureTimeoutSeconds)};
}

void show_failure_dialog(const std::string& message) {
#ifdef __APPLE__
  std::vector<std::string> argv = failure_dialog_osascript_args(message);
  argv.insert(argv.begin(), "osascript");
#else
  std::vector<std::string> argv = failure_dialog_zenity_argv(message);
#endif
  (void)backend_supervision::run_tool(argv);
}

}  // namespace tarn::startup_sequence
