#pragma once
// Running a short-lived system tool to completion and capturing what it printed.
#include <chrono>
#include <optional>
#include <stop_token>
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
// Once `stop` is requested (the app quits), a running tool is killed within a tenth of a second
// and the run fails with "<tool> was stopped"; a tool is not started after the request.
Result<ToolRun> run_tool(const std::vector<std::string>& argv,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt, std::stop_token stop = {});

// The limit of the inspection tools (lsof, ps): a hung tool must not hold the caller for long.
inline constexpr std::chrono::milliseconds kInspectionToolLimit{3000};

}  // namespace tarn::backend_supervision
