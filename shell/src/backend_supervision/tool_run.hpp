#pragma once
// Running a short-lived system tool to completion and capturing what it printed.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarn::backend_supervision {

struct ToolRun {
  bool exited = false;  // ended normally (not by a signal)
  int exit_code = -1;   // valid when exited
  int signal = 0;       // valid when not exited
  std::string out;
  std::string err;
};

// argv[0] is looked up on PATH. Standard input is the null device. The error is the system's
// text when the tool cannot be started. With a limit, a tool still running when it passes is
// killed and the run fails with "<tool> did not finish within N ms"; without one it is waited for.
Result<ToolRun> run_tool(const std::vector<std::string>& argv,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The limit of the inspection tools (lsof, ps): a hung tool must not hold the caller for long.
inline constexpr std::chrono::milliseconds kInspectionToolLimit{3000};

}  // namespace tarn::backend_supervision
