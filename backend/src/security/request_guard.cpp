#include "security/request_guard.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <openssl/crypto.h>

#include "base/text.hpp"

namespace tarn::backend {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool token_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

bool host_allowed(std::string_view host_header, int port) {
  std::string_view h = trim(host_header);
  const auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = h.substr(0, colon);
  std::string_view port_text = h.substr(colon + 1);
  int value = -1;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value != port) return false;
  const std::string n = text::ascii_lower(name);
  return n == "127.0.0.1" || n == "localhost" || n == "[::1]";
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& dev_origins) {
  if (origin == kAppOrigin) return true;
  return std::find(dev_origins.begin(), dev_origins.end(), origin) != dev_origins.end();
}

bool skips_local_token(std::string_view path) {
  return is_extension_path(path) || path == "/agents/claude-code/statusline";
}

bool origin_permitted(std::string_view path, std::string_view origin, const std::vector<std::string>& dev_origins) {
  if (is_extension_path(path)) return origin == kExtensionOrigin;
  return origin_allowed(origin, dev_origins);
}

std::vector<std::string> parse_origin_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto scheme_end = item.find("://");
    if (item.empty() || scheme_end == std::string_view::npos || scheme_end == 0) continue;
    std::string_view rest = item.substr(scheme_end + 3);
    if (rest.empty() || rest.find_first_of("/*?# ") != std::string_view::npos) continue;
    out.emplace_back(item);
  }
  return out;
}

}  // namespace tarn::backend
