#pragma once
// Every outbound call of the backend that is not the API proxy's own upstream (the assistant's
// model runtimes, the collectors' admin reports, the alert senders and web push) goes through
// here, with one set of safe options: certificates always verified (a test CA file may be
// added, never verification turned off), no redirects, no proxy from the environment (a
// desktop's http_proxy must never see keys or alert addresses), only the schemes the caller
// names, and the address check of net/address_policy.hpp on every address actually connected
// to. A plain http:// URL (and mail without TLS) may only reach this machine.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::backend::net {

struct Deadlines {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{30000};
  // No byte at all for this long ends the call (whole seconds); zero: no such limit.
  std::chrono::seconds stall{0};
};

enum class Failure {
  none,
  address_refused,  // the address policy refused every address the name had
  refused,          // nobody accepted the connection
  timeout,
  too_large,
  cancelled,
  other,
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string basic_auth;            // "user:password", empty for none
  std::string user_agent = "Tarn-Monitor";
  std::string protocols = "http,https";
  std::string ca_bundle;             // an extra CA file (tests); empty: the system store
  Deadlines deadlines;
  std::size_t max_answer_bytes = 4u << 20;
  // Past max_answer_bytes: keep the first bytes and read on (a provider's verbose error page),
  // instead of ending the call as too large.
  bool keep_first_bytes = false;
  std::vector<std::string> keep_headers;  // answer headers to keep, lower-case names
  // Once the answer head is complete (status, Content-Type), before any body byte.
  std::function<void(int, const std::string&)> on_head;
  // Set: each piece of the body as it arrives, instead of keeping it; false ends the call
  // (not a failure).
  std::function<bool(std::string_view)> on_data;
  const std::atomic<bool>* cancel = nullptr;
  // Tests only: "host:port:address" entries that pin a name to an address, as a resolver
  // that answers with a hostile address would.
  std::vector<std::string> pinned;
};

struct Answer {
  Failure failure = Failure::none;
  int status = 0;  // 0 when no answer head arrived
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;  // the kept ones, by lower-case name
  std::string error;  // when failure != none
};

Answer perform(const Request& req);

struct Mail {
  std::string url;  // smtp://host:port (STARTTLS) or smtps://host:port (implicit TLS)
  std::string username, password;
  std::string from, to;
  std::string payload;  // the whole message, headers and body, CRLF line ends
  bool require_tls = true;  // false only for a relay on this machine
  std::string ca_bundle;
  Deadlines deadlines;
};

// status 250 when the server accepted the message for delivery (an SMTP reply code otherwise).
Answer send_mail(const Mail& mail);

// The lower-case scheme of an absolute URL ("" when there is none).
std::string url_scheme(const std::string& url);
// The lower-case host of an absolute URL, brackets removed; "" when it cannot be read or the
// authority carries credentials.
std::string url_host(const std::string& url);
// 127.0.0.0/8, ::1 and "localhost" (the text; the connected address is checked as well).
bool is_loopback_host(const std::string& host);

}  // namespace tarn::backend::net
