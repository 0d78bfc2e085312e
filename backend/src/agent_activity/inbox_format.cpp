#include "agent_activity/inbox_format.hpp"

#include <vector>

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

// The length of `s` without a UTF-8 sequence left incomplete at its end.
std::size_t whole_utf8(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}
}  // namespace

std::optional<json> read_cut_object(std::string_view t) {
  std::vector<char> open;  // the containers open at the cut
  std::size_t whole = std::string_view::npos;  // the prefix that closes into whole members
  bool in_string = false, is_key = false, escape = false, expect_key = false;
  int hex_left = 0;
  std::size_t text_ok = 0;  // inside a text value: where its last whole character ends
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (hex_left > 0) {
        if (--hex_left == 0) {
          // A high surrogate (\uD800-\uDBFF) is whole only with the low one that follows it.
          const std::string_view hex = t.substr(i - 3, 4);
          const bool high = (hex[0] == 'd' || hex[0] == 'D') && std::string_view("89abAB").find(hex[1]) != std::string_view::npos;
          if (!high) text_ok = i + 1;
        }
      } else if (escape) {
        escape = false;
        if (c == 'u') hex_left = 4;
        else text_ok = i + 1;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
        if (!is_key) whole = i + 1;
      } else {
        text_ok = i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        is_key = !open.empty() && open.back() == '{' && expect_key;
        text_ok = i + 1;
        break;
      case '{':
      case '[':
        open.push_back(c);
        expect_key = c == '{';
        whole = i + 1;
        break;
      case '}':
      case ']':
        if (open.empty()) return std::nullopt;
        open.pop_back();
        whole = i + 1;
        expect_key = false;
        break;
      case ',':
        whole = i;
        expect_key = !open.empty() && open.back() == '{';
        break;
      case ':':
        expect_key = false;
        break;
      default:
        break;
    }
  }
  if (open.empty() || whole == std::string_view::npos) return std::nullopt;
  std::string fixed;
  if (in_string && !is_key) {
    fixed = std::string(t.substr(0, text_ok));
    fixed.resize(whole_utf8(fixed));
    fixed += "\u2026\"";  // the cut text says it was cut
  } else {
    fixed = std::string(t.substr(0, whole));
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) fixed += *it == '{' ? '}' : ']';
  json j = json::parse(fixed, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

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
  if (!payload.is_object() && rest.size() >= kMaxHookPayload) {
    // The script cut it: what was read whole still says which session did what.
    if (auto cut = read_cut_object(rest)) {
      payload = std::move(*cut);
      r.shortened = true;
    }
  }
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
  s += "  head -c " + std::to_string(kMaxHookPayload) + "\n";
  // The rest is read and dropped, so the agent never writes into a closed pipe.
  s += "  cat > /dev/null\n";
  s += "} > \"$tmp\" 2>/dev/null && mv -f \"$tmp\" \"$inbox/report.$$.$stamp.json\" 2>/dev/null\n";
  s += "rm -f \"$tmp\" 2>/dev/null\n";
  s += "exit 0\n";
  return s;
}

}  // namespace tarn::backend::agent_activity
