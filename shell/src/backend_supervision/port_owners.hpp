#pragma once
// Who listens on a loopback TCP port, and what those processes are, from `lsof` and `ps`.
// The tools' output is parsed strictly; anything unexpected is an inspection failure.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backend_supervision/tool_run.hpp"
#include "base/result.hpp"

namespace tarn::backend_supervision {

struct PortOwnerRecord {
  std::string pid;  // as lsof printed it
  std::string command;
  std::vector<std::string> names;
  std::string command_line;
  bool operator==(const PortOwnerRecord&) const = default;
};

struct ParentAndExecutable {
  uint32_t ppid = 0;
  std::string executable;
  bool operator==(const ParentAndExecutable&) const = default;
};

// Which `ps` output column names the executable. macOS prints the full path under "comm";
// procps truncates "comm" to 15 characters, so Linux asks for "exe".
enum class PsFlavour { MacOs, Procps };

std::vector<std::string> lsof_listener_args(const std::string& host, uint16_t port);
// The records of a finished lsof run (command_line left empty), or one of the inspection errors.
Result<std::vector<PortOwnerRecord>> parse_lsof_run(const ToolRun& run);

std::vector<std::string> ps_parent_and_executable_args(const std::string& pid, PsFlavour flavour);
std::optional<ParentAndExecutable> parse_parent_and_executable(const std::string& ps_stdout);
std::vector<std::string> ps_command_line_args(const std::string& pid);
std::string parse_command_line(const std::string& ps_stdout);

PsFlavour host_ps_flavour();

// `stop` ends the tools they run early (see run_tool); a stopped inspection is a failed one.
Result<std::vector<PortOwnerRecord>> read_port_owners(const std::string& host, uint16_t port, std::stop_token stop = {});
std::optional<ParentAndExecutable> read_process_ppid_and_exe(const std::string& pid, std::stop_token stop = {});
// The executable a running process was started from (Linux /proc), without the " (deleted)"
// the kernel appends once the file was replaced; nullopt when it cannot be read.
std::optional<std::string> process_executable(const std::string& pid);
std::string read_command_line(const std::string& pid, std::stop_token stop = {});

}  // namespace tarn::backend_supervision
