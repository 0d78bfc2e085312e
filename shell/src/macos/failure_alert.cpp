#include "macos/failure_alert.hpp"

#include "startup_sequence/failure_dialog.hpp"

namespace tarn::macos {

std::vector<std::string> failure_alert_osascript_args(const std::string& message) {
  return {"-e",
          "on run argv",
          "-e",
          "display alert (item 1 of argv) message (item 2 of argv) as critical buttons {\"Quit\"} default "
          "button \"Quit\" giving up after " +
              std::to_string(startup_sequence::kFailureTimeoutSeconds),
          "-e",
          "end run",
          startup_sequence::kFailureTitle,
          startup_sequence::failure_dialog_detail(message)};
}

}  // namespace tarn::macos
