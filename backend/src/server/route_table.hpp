#pragma once
// The backend's own route interface: handlers see a request and fill an answer, with no HTTP
// library in sight. The server layer (whichever serves the socket) matches the table and runs
// the guards before a handler is reached, so a new endpoint is written once against this file.
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/usage_row.hpp"

namespace tarn::backend {

struct RouteRequest {
  std::string method;
  std::string path;  // without the query
  std::string body;
  Mode mode = Mode::live;              // after the guards accepted it
  std::vector<std::string> captures;   // the pattern's groups, in order
  std::map<std::string, std::string> headers;  // names in lower case
  std::multimap<std::string, std::string> query;

  // Case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first value of a query key.
  std::optional<std::string> param(std::string_view key) const;
};

struct RouteResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

using RouteHandler = std::function<void(const RouteRequest&, RouteResponse&)>;

class RouteTable {
 public:
  struct Entry {
    std::string method;
    std::string pattern;  // ECMAScript regex matched against the whole path
    std::regex re;
    RouteHandler handler;
    // Waits on the network for long (a model, a messaging service, a provider's API): the
    // server runs it on workers of its own, so it never delays the pages and the shell.
    bool slow = false;
  };

  void add(std::string method, std::string pattern, RouteHandler handler, bool slow = false);
  void get(std::string pattern, RouteHandler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, RouteHandler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, RouteHandler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, RouteHandler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, RouteHandler h) { add("DELETE", std::move(pattern), std::move(h)); }
  void slow_get(std::string pattern, RouteHandler h) { add("GET", std::move(pattern), std::move(h), true); }
  void slow_post(std::string pattern, RouteHandler h) { add("POST", std::move(pattern), std::move(h), true); }

  // The first entry in registration order whose method and whole path match; its groups go
  // to `captures`. nullptr when none does.
  const Entry* match(std::string_view method, const std::string& path, std::vector<std::string>& captures) const;
  // True when some entry matches the path with another method (405 rather than 404).
  bool path_known(const std::string& path) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace tarn::backend
