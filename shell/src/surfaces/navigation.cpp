#include "surfaces/navigation.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tarn::surfaces {
namespace {

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool tuple_origin_scheme(std::string_view scheme) { return default_port(scheme).has_value(); }

bool valid_scheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s.front())) == 0) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedUrl out;
  out.scheme = text::ascii_lower(url.substr(0, colon));
  if (!valid_scheme(out.scheme)) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    const auto end = rest.find_first_of("?#");
    out.path = std::string(rest.substr(0, end));
    return out;
  }
  rest.remove_prefix(2);
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::optional<int> port;
  const auto host_end = !authority.empty() && authority.front() == '[' ? authority.find(']') : std::string_view::npos;
  const auto port_colon = authority.find(':', host_end == std::string_view::npos ? 0 : host_end);
  if (!authority.empty() && port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    const std::string_view digits = authority.substr(port_colon + 1);
    if (!digits.empty()) {
      if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::nullopt;
      }
      const int p = std::stoi(std::string(digits));
      if (p > 65535) return std::nullopt;
      port = p;
    }
  }
  if (tuple_origin_scheme(out.scheme)) {
    if (host.empty()) return std::nullopt;
    out.host = text::ascii_lower(host);
    if (port && port == default_port(out.scheme)) port.reset();
  } else {
    out.host = std::string(host);
  }
  out.port = port;
  const auto path_end = after.find_first_of("?#");
  out.path = std::string(after.substr(0, path_end));
  return out;
}

std::string url_origin(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return "null";
  if (parsed->scheme == "blob") {
    const auto inner = parse_url(parsed->path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return url_origin(parsed->path);
    return "null";
  }
  if (!tuple_origin_scheme(parsed->scheme) || !parsed->host) return "null";
  std::string out = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) out += ":" + std::to_string(*parsed->port);
  return out;
}

bool is_app_navigation(std::string_view url, bool allow_dev_server) {
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme;
  if (scheme == platform::kAssetScheme) return parsed->host && *parsed->host == platform::kAssetHost;
  // The pages are served only from the custom scheme: no http or https origin serves them, so
  // those schemes are app navigation only for the development server when it is allowed.
  if (scheme == "https") return false;
  if (scheme == "http") return allow_dev_server && url_origin(url) == kDevServerOrigin;
  if (scheme == "about") return parsed->path == "blank" || parsed->path == "srcdoc";
  if (scheme == "blob") {
    const auto inner = parse_url(parsed->path);
    if (!inner || inner->scheme == "blob") return false;
    return is_app_navigation(parsed->path, allow_dev_server);
  }
  return false;
}

bool allow_app_navigation(std::string_view url, const std::function<void(const std::string&)>& write_stderr) {
  if (is_app_navigation(url, false)) return true;
  if (write_stderr) {
    write_stderr("[tarn-desktop] blocked a webview navigation off the app: " + url_origin(url) + "\n");
  }
  return false;
}

}  // namespace tarn::surfaces
