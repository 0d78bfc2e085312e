#include "agent_activity/inbox_format.hpp"

#include "agent_activity/hook_settings.hpp"

namespace tarn::backend::agent_activity {

using nlohmann::json;

namespace {
bool plain_id(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}
}  // namespace

std::optional<InboxReport> parse_report(std::string_view text, std::string& error) {
  if (text.size() > kMaxReportBytes) {
    error = "report too large";
    return std::nullopt;
  }
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    error = "no header line";
    return std::nullopt;
  }
  const json head = json::parse(text.substr(0, nl), nullptr, false);
  if (!head.is_object() || head.value("v", 0) != 1) {
    error = "unknown header";
    return std::nullopt;
  }
  InboxReport r;
  r.install_id = head.value("install", "");
  r.secret = head.value("secret", "");
  r.event = head.value("event", "");
  if (!plain_id(r.install_id, 80) || !plain_id(r.secret, 128) || !plain_id(r.event, 40)) {
    error = "bad header fields";
    return std::nullopt;
  }
  if (head.contains("at") && head["at"].is_number_integer()) r.at_ms = head["at"].get<std::int64_t>() * 1000;
  const std::string_view rest = text.substr(nl + 1);
  if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    r.payload = json::object();
    return r;
  }
  json payload = json::parse(rest, nullptr, false);
  if (!payload.is_object()) {
    error = "payload is not a JSON object";
    return std::nullopt;
  }
  r.payload = std::move(payload);
  return r;
}

std::string report_header(const std::string& install_id, const std::string& secret, const std::string& event, std::int64_t at_s) {
  return json{{"v", 1}, {"install", install_id}, {"secret", secret}, {"event", event}, {"at", at_s}}.dump() + "\n";
}

std::string hook_script(const std::string& install_id, const std::string& secret, const std::string& inbox_dir) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Tarn-Monitor agent hook (install " + install_id + "). It drops the agent's hook report into Tarn's\n";
  s += "# local inbox and exits at once: it never blocks the agent, prints nothing and sends nothing anywhere.\n";
  s += "inbox=" + shell_quote(inbox_dir) + "\n";
  s += "event=\"${1:-unknown}\"\n";
  s += "case \"$event\" in *[!A-Za-z]*|'') event=unknown ;; esac\n";
  s += "umask 077\n";
  s += "mkdir -p \"$inbox\" 2>/dev/null || exit 0\n";
  s += "stamp=\"$(date +%s%N 2>/dev/null)\"\n";
  s += "tmp=\"$inbox/.incoming.$$.$stamp\"\n";
  s += "{\n";
  s += "  printf '{\"v\":1,\"install\":\"" + install_id + "\",\"secret\":\"" + secret +
       "\",\"event\":\"%s\",\"at\":%s}\\n' \"$event\" \"$(date +%s)\"\n";
  s += "  head -c 262144\n";
  s += "} > \"$tmp\" 2>/dev/null && mv -f \"$tmp\" \"$inbox/report.$$.$stamp.json\" 2>/dev/null\n";
  s += "rm -f \"$tmp\" 2>/dev/null\n";
  s += "exit 0\n";
  return s;
}

}  // namespace tarn::backend::agent_activity
