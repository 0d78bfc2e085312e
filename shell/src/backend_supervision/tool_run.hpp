#pragma once
// Running a short-lived system tool to completion and capturing what it printed.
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

// argv[0] is looked up on PATH. Standard input is the null device. Waits without a time limit.
// The error is the system's text when the tool cannot be started.
Result<ToolRun> run_tool(const std::vector<std::string>& argv);

}  // namespace tarn::backend_supervision
