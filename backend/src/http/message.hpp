#pragma once
// The backend's HTTP request and answer, the only ones from the socket to the handler: the
// server reads a Request off the wire, a route handler fills a Response, the server frames it
// and writes it. Header names compare without regard to case, as HTTP has them.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/usage_row.hpp"

namespace tarn::backend {

struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// A name may repeat (each value is kept, in the order received).
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;
using Params = std::multimap<std::string, std::string, std::less<>>;

struct Request {
  std::string method;   // as sent: "GET", "POST", ...
  std::string target;   // path and query as sent, percent-escapes kept
  std::string path;     // the target's path, percent-decoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Headers headers;
  Params params;        // the query, decoded ('+' is a space); a key may repeat
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  // The groups of the route pattern that matched: `captures` holds them alone, `matches`
  // after the whole path (matches[1] == captures[0]).
  std::vector<std::string> captures;
  std::vector<std::string> matches;
  // The mode the guards accepted ("X-Tarn-Mode", else the "mode" query key, else live).
  Mode mode = Mode::live;

  bool has_header(std::string_view name) const;
  // The first value, `fallback` when absent.
  std::string get_header_value(std::string_view name, std::string_view fallback = {}) const;
  std::string header(std::string_view name) const { return get_header_value(name); }
  bool has_param(std::string_view key) const;
  // The first value of a query key, empty when absent.
  std::string get_param_value(std::string_view key) const;
  std::optional<std::string> param(std::string_view key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Relayed as it came (a provider's answer): its body, empty or not, is the answer, and no
  // error page of the server replaces it.
  bool relayed = false;

  // Adds a header. One whose name or value could end the head early (CR, LF, NUL, or a name
  // that is not a token) is dropped, so no outside text can add headers of its own.
  void set_header(std::string_view name, std::string_view value);
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  void remove_header(std::string_view name);
  // The body and its Content-Type, replacing an earlier one. The server adds the framing
  // (Content-Length or chunks) when it writes the answer; handlers never set it.
  void set_content(std::string content, std::string_view content_type);
};

}  // namespace tarn::backend
