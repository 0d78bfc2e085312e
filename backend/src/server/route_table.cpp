#include "server/route_table.hpp"

#include <algorithm>
#include <cctype>

namespace tarn::backend {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string RouteRequest::header(std::string_view name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RouteRequest::has_header(std::string_view name) const { return headers.count(lower(name)) != 0; }

std::optional<std::string> RouteRequest::param(std::string_view key) const {
  const auto it = query.find(std::string(key));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

void RouteTable::add(std::string method, std::string pattern, RouteHandler handler, bool slow) {
  std::regex re(pattern, std::regex::ECMAScript);
  entries_.push_back(Entry{std::move(method), std::move(pattern), std::move(re), std::move(handler), slow});
}

const RouteTable::Entry* RouteTable::match(std::string_view method, const std::string& path,
                                           std::vector<std::string>& captures) const {
  std::smatch m;
  for (const Entry& e : entries_) {
    if (e.method != method) continue;
    if (!std::regex_match(path, m, e.re)) continue;
    captures.clear();
    for (std::size_t i = 1; i < m.size(); ++i) captures.push_back(m[i].str());
    return &e;
  }
  return nullptr;
}

bool RouteTable::path_known(const std::string& path) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return std::regex_match(path, e.re); });
}

}  // namespace tarn::backend
