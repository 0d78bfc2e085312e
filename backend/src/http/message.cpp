#include "http/message.hpp"

#include <algorithm>

namespace tarn::backend {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110 token characters.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_name(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), token_char); }

bool valid_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

template <class Map>
std::string first_value(const Map& m, std::string_view key, std::string_view fallback) {
  const auto it = m.find(key);
  return it == m.end() ? std::string(fallback) : it->second;
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::get_header_value(std::string_view name, std::string_view fallback) const {
  return first_value(headers, name, fallback);
}

bool Request::has_param(std::string_view key) const { return params.find(key) != params.end(); }

std::string Request::get_param_value(std::string_view key) const { return first_value(params, key, {}); }

std::optional<std::string> Request::param(std::string_view key) const {
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

void Response::set_header(std::string_view name, std::string_view value) {
  if (!valid_name(name) || !valid_value(value)) return;
  headers.emplace(std::string(name), std::string(value));
}

bool Response::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Response::get_header_value(std::string_view name) const { return first_value(headers, name, {}); }

void Response::remove_header(std::string_view name) {
  const auto [from, to] = headers.equal_range(name);
  headers.erase(from, to);
}

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  remove_header("Content-Type");
  set_header("Content-Type", content_type);
}

}  // namespace tarn::backend
