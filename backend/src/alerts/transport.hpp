#pragma once
// Outbound HTTPS and SMTP through libcurl. Certificates are always verified (a test CA bundle
// may be added, never verification switched off), redirects are not followed, and only the
// schemes a sender asked for are allowed.
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::backend::alerts {

struct OutboundRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string basic_auth;            // "user:password", empty for none
};

struct OutboundResult {
  bool transport_ok = false;  // a response arrived
  long status = 0;
  std::string body;           // at most 64 KiB
  std::string error;          // transport error text
};

struct TransportOptions {
  std::string ca_bundle;  // extra CA file (tests); empty = the system store
  long connect_timeout_ms = 5000;
  long timeout_ms = 10000;
};

OutboundResult perform_http(const OutboundRequest& req, const TransportOptions& opt);

struct MailMessage {
  std::string url;  // smtp://host:port (STARTTLS) or smtps://host:port (implicit TLS)
  std::string username, password;
  std::string from, to;
  std::string payload;  // the whole message, headers and body, CRLF line ends
  bool require_tls = true;
};

// transport_ok with status 250 when the server accepted the message for delivery.
OutboundResult send_mail(const MailMessage& mail, const TransportOptions& opt);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);
// The host of an absolute URL (brackets removed); empty when it cannot be read.
std::string url_host(const std::string& url);
std::string url_scheme(const std::string& url);

}  // namespace tarn::backend::alerts
