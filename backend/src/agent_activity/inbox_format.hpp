#pragma once
// The agent inbox: one file per hook report, written by the installed hook script into the
// inbox folder and read (then deleted) by the backend. The format:
//
//   line 1: {"v":1,"install":"<install id>","secret":"<install secret>","event":"<hook event>","at":<unix seconds>}
//   rest:   the JSON object the agent gave the hook on its standard input, cut by the script
//           after 256 KiB; a cut payload is read as far as it goes (see `parse_report`)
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
// The hook script keeps this much of the agent's payload and drops the rest.
inline constexpr std::size_t kMaxHookPayload = 256u * 1024;

struct InboxReport {
  std::string install_id;
  std::string secret;
  std::string event;
  std::int64_t at_ms = 0;
  nlohmann::json payload;  // object
  bool shortened = false;   // the script cut the payload; its last text value ends in "…"
};

// nullopt with `error` set when the text is not a report. A payload the script cut at its limit
// keeps what was read whole (the agent puts the session and the event's small fields first, its
// large texts last): the members before the cut, a text cut in the middle kept up to the cut.
std::optional<InboxReport> parse_report(std::string_view text, std::string& error);

// The JSON object a cut `text` starts: closed after its last whole member (or inside a cut text
// value, which then ends in "…"); nullopt when nothing of an object can be read.
std::optional<nlohmann::json> read_cut_object(std::string_view text);

// The envelope's first line, as the hook script and the pipeline check write it.
std::string report_header(const std::string& install_id, const std::string& secret, const std::string& event, std::int64_t at_s);

// The POSIX shell script an install runs for every hook event ("<script> <Event>").
std::string hook_script(const std::string& install_id, const std::string& secret, const std::string& inbox_dir);

}  // namespace tarn::backend::agent_activity
