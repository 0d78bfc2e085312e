#include "server/wire.hpp"

#include <cstdio>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

namespace tarn::backend::wire {

namespace http = boost::beast::http;

namespace {

bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string_view reason_of(int status) {
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  // The reason phrase is optional; a status Beast does not know goes out without one.
  if (known == http::status::unknown) return {};
  const auto reason = http::obsolete_reason(known);
  return std::string_view(reason.data(), reason.size());
}

void status_line(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_of(status);
  out += "\r\n";
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// Clients send characters RFC 3986 does not allow in a target (browsers and Node leave "|",
// "{", "^" and others unescaped in a query, some tools a lone "%"): they are escaped before
// the target is parsed, as the client meant them.
std::string escaped_target(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size() + 16);
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool escape = c == '%' && i + 2 < target.size() && hex(target[i + 1]) && hex(target[i + 2]);
    if (uri_char(c) || escape) {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::optional<Request> request_of(BeastRequest& msg, const boost::asio::ip::tcp::endpoint& peer, bool with_body) {
  const std::string_view target(msg.target().data(), msg.target().size());
  auto url = boost::urls::parse_origin_form(target);
  std::string escaped;
  if (!url) {
    escaped = escaped_target(target);
    url = boost::urls::parse_origin_form(escaped);
  }
  if (!url) return std::nullopt;
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = url->path();
  for (const auto& p : url->params(boost::urls::encoding_opts(true))) req.params.emplace(p.key, p.has_value ? p.value : "");
  req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  if (with_body) req.body = std::move(msg.body());
  req.remote_addr = peer.address().to_string();
  req.remote_port = peer.port();
  return req;
}

std::string head_of(const Response& res, Framing framing, std::optional<std::uint64_t> length) {
  std::string head;
  head.reserve(256 + res.headers.size() * 48);
  status_line(head, res.status);
  for (const auto& [name, value] : res.headers) {
    if (boost::beast::iequals(name, "Content-Length") || boost::beast::iequals(name, "Transfer-Encoding")) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!bodiless(res.status)) {
    if (framing == Framing::chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: ";
      head += std::to_string(length.value_or(res.body.size()));
      head += "\r\n";
    }
  }
  head += "\r\n";
  return head;
}

std::size_t chunk_size_line(std::size_t size, char (&out)[24]) {
  return static_cast<std::size_t>(std::snprintf(out, sizeof out, "%zx\r\n", size));
}

std::string bare_answer(int status, const std::string& detail, const char* extra_header) {
  const std::string body = "{\"detail\":\"" + detail + "\"}";
  std::string out;
  status_line(out, status);
  out += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n";
  if (extra_header) out += extra_header;
  return out + "\r\n" + body;
}

}  // namespace tarn::backend::wire
