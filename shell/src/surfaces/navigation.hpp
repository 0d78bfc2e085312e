#pragma once
// The navigation guard of every surface: a web view may only show the application's own pages.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::surfaces {

// The parts of a URL the guard looks at. Schemes are lower-cased; the host of http(s), ws(s)
// and ftp is lower-cased too (as URL parsing does for those schemes), other hosts are kept.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;  // only for URLs with an authority ("//")
  std::optional<int> port;          // explicit port, absent when it is the scheme's default
  std::string path;                 // for opaque URLs (about:, blob:, data:) the text after ':'
};
std::optional<ParsedUrl> parse_url(std::string_view url);

// ASCII serialisation of the URL's origin: "scheme://host[:port]" for http, https, ws, wss and
// ftp; for blob the origin of the inner http(s) URL; "null" for every other URL.
std::string url_origin(std::string_view url);

inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:5173";

bool is_app_navigation(std::string_view url, bool allow_dev_server);

// The guard: true allows; a refusal writes the stderr line naming the origin.
bool allow_app_navigation(std::string_view url, const std::function<void(const std::string&)>& write_stderr);

}  // namespace tarn::surfaces
