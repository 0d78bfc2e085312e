#pragma once
// Outbound HTTPS and SMTP for the senders, through the backend's one outbound client
// (net/outbound.hpp): certificates always verified (a test CA bundle may be added, never
// verification switched off), no redirects, no environment proxy, no link-local or metadata
// address, plain text only to this machine.
#include <cstdint>
#include <string>
#include <vector>

#include "net/outbound.hpp"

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

using net::is_loopback_host;
using net::url_host;
using net::url_scheme;

}  // namespace tarn::backend::alerts
