#include "http/route_table.hpp"

#include <algorithm>

namespace tarn::backend {
namespace {

// The literal start of a pattern, so a path can be ruled out without running the regex.
std::string literal_prefix(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos) return {};
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (std::string_view("\\^$.()[]").find(c) != std::string_view::npos) break;
    if (c == '?' || c == '*' || c == '+' || c == '{') {
      // A quantifier makes the character before it optional or repeated.
      if (!out.empty() && c != '+') out.pop_back();
      break;
    }
    out += c;
  }
  return out;
}

std::string_view routed_method(std::string_view method) { return method == "HEAD" ? "GET" : method; }

bool plain(std::string_view s) { return s.find_first_of("\\^$.|?*+()[]{}") == std::string_view::npos; }

RouteTable::Entry::Shape shape_of(std::string_view pattern) {
  constexpr std::string_view kSubtree = "(/.*)?";
  if (plain(pattern)) return RouteTable::Entry::Shape::literal;
  if (pattern.ends_with(kSubtree) && plain(pattern.substr(0, pattern.size() - kSubtree.size())))
    return RouteTable::Entry::Shape::subtree;
  return RouteTable::Entry::Shape::regex;
}

// The same answer as std::regex_match with the entry's pattern, for the shapes that need none.
bool matches(const RouteTable::Entry& e, const std::string& path, std::vector<std::string>& captures) {
  using Shape = RouteTable::Entry::Shape;
  if (e.shape == Shape::literal) {
    if (path != e.prefix) return false;
    captures.clear();
    return true;
  }
  if (e.shape == Shape::subtree) {
    if (!path.starts_with(e.prefix)) return false;
    const std::string_view rest = std::string_view(path).substr(e.prefix.size());
    if (!rest.empty() && rest.front() != '/') return false;
    // "." matches any character but a line end.
    if (rest.find_first_of("\n\r") != std::string_view::npos) return false;
    captures.assign(1, std::string(rest));
    return true;
  }
  std::smatch m;
  if (!path.starts_with(e.prefix) || !std::regex_match(path, m, e.re)) return false;
  captures.clear();
  for (std::size_t i = 1; i < m.size(); ++i) captures.push_back(m[i].str());
  return true;
}

}  // namespace

void RouteTable::add(std::string method, std::string pattern, RouteHandler handler, bool slow) {
  std::regex re(pattern, std::regex::ECMAScript);
  std::string prefix = literal_prefix(pattern);
  const auto shape = shape_of(pattern);
  entries_.push_back(Entry{std::move(method), std::move(pattern), std::move(re), std::move(prefix), shape,
                           std::move(handler), nullptr, slow ? Lane::slow : Lane::prompt});
}

void RouteTable::add_async(std::string method, std::string pattern, AsyncHandler handler) {
  std::regex re(pattern, std::regex::ECMAScript);
  std::string prefix = literal_prefix(pattern);
  const auto shape = shape_of(pattern);
  entries_.push_back(Entry{std::move(method), std::move(pattern), std::move(re), std::move(prefix), shape, nullptr,
                           std::move(handler), Lane::async});
}

const RouteTable::Entry* RouteTable::match(std::string_view method, const std::string& path,
                                           std::vector<std::string>& captures) const {
  method = routed_method(method);
  for (const Entry& e : entries_)
    if (e.method == method && matches(e, path, captures)) return &e;
  return nullptr;
}

const RouteTable::Entry* RouteTable::match(Request& req) const {
  const Entry* e = match(req.method, req.path, req.captures);
  if (!e) return nullptr;
  req.matches.clear();
  req.matches.reserve(req.captures.size() + 1);
  req.matches.push_back(req.path);
  req.matches.insert(req.matches.end(), req.captures.begin(), req.captures.end());
  return e;
}

bool RouteTable::path_known(const std::string& path) const {
  std::vector<std::string> ignored;
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return matches(e, path, ignored); });
}

const RouteTable::Entry* RouteTable::admit(Request& req, Response& res) const {
  try {
    if (guard_ && guard_(req, res)) return nullptr;
    const Entry* e = match(req);
    if (!e) res.status = 404;
    return e;
  } catch (...) {
    fail(req, res, std::current_exception());
    return nullptr;
  }
}

void RouteTable::run(const Entry& route, const Request& req, Response& res) const {
  try {
    route.handler(req, res);
  } catch (...) {
    fail(req, res, std::current_exception());
  }
}

void RouteTable::fail(const Request& req, Response& res, std::exception_ptr e) const {
  res = Response();
  res.status = 500;
  if (!exception_) return;
  try {
    exception_(req, res, e);
  } catch (...) {
    res = Response();
    res.status = 500;
  }
}

bool RouteTable::finish(const Request& req, Response& res, bool close) const {
  if (res.status >= 400 && res.body.empty() && !res.relayed && error_page_) error_page_(res);
  close = close || res.get_header_value("Connection") == "close";
  res.remove_header("Connection");
  if (close) {
    res.set_header("Connection", "close");
  } else {
    res.set_header("Keep-Alive", "timeout=5");
  }
  if (!res.body.empty() && !res.has_header("Content-Type")) res.set_header("Content-Type", "text/plain");
  if (answer_headers_) answer_headers_(req, res);
  return close;
}

void RouteTable::refuse_unread(Request& req, Response& res, int status) const {
  bool refused = false;
  try {
    refused = guard_ && guard_(req, res) && res.status >= 400;
  } catch (...) {
  }
  if (!refused) {
    res = Response();
    res.status = status;
  }
  finish(req, res, true);
}

}  // namespace tarn::backend
