#include "proxy/headers.hpp"

#include <array>

#include <boost/beast/core/string.hpp>

namespace tarn::proxy {

namespace {

// Header names compare without regard to ASCII case, whatever the process locale.
using boost::beast::iequals;

bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

constexpr std::array<std::string_view, 9> kHopByHop{
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
    "te", "trailer", "transfer-encoding", "upgrade"};

bool listed_in_connection(std::string_view name, std::string_view tokens) {
  while (!tokens.empty()) {
    std::size_t comma = tokens.find(',');
    std::string_view t = tokens.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty() && iequals(t, name)) return true;
    if (comma == std::string_view::npos) break;
    tokens.remove_prefix(comma + 1);
  }
  return false;
}

bool hop_by_hop(std::string_view name, std::string_view connection_tokens) {
  for (std::string_view h : kHopByHop)
    if (iequals(name, h)) return true;
  return listed_in_connection(name, connection_tokens);
}

}  // namespace

bool forward_request_header(std::string_view name, std::string_view connection_tokens) {
  if (hop_by_hop(name, connection_tokens)) return false;
  for (std::string_view h : {"host", "content-length", "accept-encoding", "expect", "remote_addr", "remote_port",
                             "local_addr", "local_port"})
    if (iequals(name, h)) return false;
  return !istarts(name, "x-tarn-");
}

bool forward_response_header(std::string_view name, std::string_view connection_tokens) {
  if (hop_by_hop(name, connection_tokens)) return false;
  for (std::string_view h : {"content-length", "content-type"})
    if (iequals(name, h)) return false;
  return true;
}

std::string forward_query(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::string_view key = pair.substr(0, pair.find('='));
    if (key == "tarn_token" || key == "tarn%5Ftoken" || key == "tarn%5ftoken") continue;
    if (!out.empty()) out += '&';
    out += pair;
  }
  return out;
}

}  // namespace tarn::proxy
