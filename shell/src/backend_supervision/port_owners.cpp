#include "backend_supervision/port_owners.hpp"

#include <filesystem>

#include <string_view>

#include "backend_supervision/text.hpp"
#include "json/json.hpp"

namespace tarn::backend_supervision {

std::vector<std::string> lsof_listener_args(const std::string& host, uint16_t port) {
  return {"lsof", "-nP", "-iTCP@" + host + ":" + std::to_string(port), "-sTCP:LISTEN", "-F", "pcn"};
}

Result<std::vector<PortOwnerRecord>> parse_lsof_run(const ToolRun& run) {
  if (!run.exited || run.exit_code != 0) {
    if (run.exited && run.exit_code == 1 && run.out.empty() && run.err.empty()) {
      return std::vector<PortOwnerRecord>{};
    }
    return fail("Listener inspection command failed.");
  }
  if (!json::is_valid_utf8(run.out)) return fail("Listener inspection returned invalid text.");

  std::vector<PortOwnerRecord> records;
  std::optional<PortOwnerRecord> open;
  auto finish = [&] {
    if (open && !open->pid.empty()) records.push_back(std::move(*open));
    open.reset();
  };
  std::string_view rest = run.out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string value(line.substr(1));
    switch (line.front()) {
      case 'p':
        finish();
        open = PortOwnerRecord{std::move(value), {}, {}, {}};
        break;
      case 'c':
        if (open) open->command = std::move(value);
        break;
      case 'n':
        if (open) open->names.push_back(std::move(value));
        break;
      default:
        break;
    }
  }
  finish();

  if (!trim_unicode(run.out).empty()) {
    bool valid = !records.empty();
    for (const auto& record : records) valid = valid && parse_u32(record.pid).has_value();
    if (!valid) return fail("Listener inspection returned invalid process records.");
  }
  return records;
}

std::vector<std::string> ps_parent_and_executable_args(const std::string& pid, PsFlavour flavour) {
  return {"ps", "-p", pid, "-o", "ppid=", "-o", flavour == PsFlavour::MacOs ? "comm=" : "exe="};
}

std::optional<ParentAndExecutable> parse_parent_and_executable(const std::string& ps_stdout) {
  std::string text = lossy_utf8(ps_stdout);
  if (text.empty()) return std::nullopt;
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_unicode(line);
  auto split = split_at_first_space(line);
  if (!split) return std::nullopt;
  auto ppid = parse_u32(trim_unicode(split->before));
  if (!ppid) return std::nullopt;
  return ParentAndExecutable{*ppid, std::string(trim_unicode(split->after))};
}

std::vector<std::string> ps_command_line_args(const std::string& pid) {
  return {"ps", "-p", pid, "-o", "command="};
}

std::string parse_command_line(const std::string& ps_stdout) {
  return std::string(trim_unicode(lossy_utf8(ps_stdout)));
}

PsFlavour host_ps_flavour() {
#ifdef __APPLE__
  return PsFlavour::MacOs;
#else
  return PsFlavour::Procps;
#endif
}

Result<std::vector<PortOwnerRecord>> read_port_owners(const std::string& host, uint16_t port, std::stop_token stop) {
  auto run = run_tool(lsof_listener_args(host, port), kInspectionToolLimit, stop);
  if (!run) return fail("Listener inspection unavailable: " + run.error());
  auto records = parse_lsof_run(*run);
  if (!records) return records;
  for (auto& record : *records) record.command_line = read_command_line(record.pid, stop);
  return records;
}

std::optional<ParentAndExecutable> read_process_ppid_and_exe(const std::string& pid, std::stop_token stop) {
  auto run = run_tool(ps_parent_and_executable_args(pid, host_ps_flavour()), kInspectionToolLimit, stop);
  if (!run || !run->exited || run->exit_code != 0) return std::nullopt;
  return parse_parent_and_executable(run->out);
}

std::optional<std::string> process_executable(const std::string& pid) {
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::error_code error;
  std::string exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", error).string();
  if (error || exe.empty()) return std::nullopt;
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
    exe.resize(exe.size() - deleted.size());
  }
  return exe;
}

std::string read_command_line(const std::string& pid, std::stop_token stop) {
  auto run = run_tool(ps_command_line_args(pid), kInspectionToolLimit, stop);
  if (!run || !run->exited || run->exit_code != 0) return {};
  return parse_command_line(run->out);
}

}  // namespace tarn::backend_supervision
