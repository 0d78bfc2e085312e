#pragma once
// The agent inbox: one file per hook report, written by the installed hook script into the
// inbox folder and read (then deleted) by the backend. The format:
//
//   line 1: {"v":1,"install":"<install id>","secret":"<install secret>","event":"<hook event>","at":<unix seconds>}
//   rest:   the JSON object the agent gave the hook on its standard input (at most 256 KiB)
//
// The secret is made per install and kept only in that install's script; the backend stores
// its hash. Files are written under a dot name and renamed into place, so a half-written report
// is never read. A file that fails any check is dropped and counted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn::backend::agent_activity {

inline constexpr std::size_t kMaxReportBytes = 300u * 1024;

struct InboxReport {
  std::string install_id;
  std::string secret;
  std::string event;
  std::int64_t at_ms = 0;
  nlohmann::json payload;  // object
};

// nullopt with `error` set when the text is not a report.
std::optional<InboxReport> parse_report(std::string_view text, std::string& error);

// The envelope's first line, as the hook script and the pipeline check write it.
std::string report_header(const std::string& install_id, const std::string& secret, const std::string& event, std::int64_t at_s);

// The POSIX shell script an install runs for every hook event ("<script> <Event>").
std::string hook_script(const std::string& install_id, const std::string& secret, const std::string& inbox_dir);

}  // namespace tarn::backend::agent_activity
