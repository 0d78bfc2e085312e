#include "alerts/transport.hpp"

namespace tarn::backend::alerts {
namespace {

constexpr std::size_t kMaxBody = 64 * 1024;

net::Deadlines deadlines_of(const TransportOptions& opt) {
  return {std::chrono::milliseconds(opt.connect_timeout_ms), std::chrono::milliseconds(opt.timeout_ms), std::chrono::seconds(0)};
}

}  // namespace

OutboundResult perform_http(const OutboundRequest& req, const TransportOptions& opt) {
  net::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  r.basic_auth = req.basic_auth;
  r.ca_bundle = opt.ca_bundle;
  r.deadlines = deadlines_of(opt);
  r.max_answer_bytes = kMaxBody;
  r.keep_first_bytes = true;  // a provider's long error page is cut, not a failed send
  const net::Answer a = net::perform(r);
  OutboundResult out;
  if (a.failure != net::Failure::none) {
    out.error = a.error;
    return out;
  }
  out.transport_ok = true;
  out.status = a.status;
  out.body = a.body;
  return out;
}

OutboundResult send_mail(const MailMessage& mail, const TransportOptions& opt) {
  net::Mail m;
  m.url = mail.url;
  m.username = mail.username;
  m.password = mail.password;
  m.from = mail.from;
  m.to = mail.to;
  m.payload = mail.payload;
  m.require_tls = mail.require_tls;
  m.ca_bundle = opt.ca_bundle;
  m.deadlines = deadlines_of(opt);
  const net::Answer a = net::send_mail(m);
  OutboundResult out;
  out.status = a.status;
  if (a.failure != net::Failure::none) {
    out.error = a.error;
    return out;
  }
  out.transport_ok = true;
  return out;
}

}  // namespace tarn::backend::alerts
