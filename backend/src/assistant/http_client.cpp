#include "assistant/http_client.hpp"

#include "net/outbound.hpp"

namespace tarn::backend::assistant {

HttpResult http_send(HttpCall& call) {
  net::Request req;
  req.method = call.method == "POST" ? "POST" : "GET";
  req.url = call.url;
  req.headers = call.headers;
  req.body = call.body;
  req.deadlines = {call.deadlines.connect, call.deadlines.total, call.deadlines.stall};
  req.max_answer_bytes = call.max_answer_bytes;
  req.keep_headers = {"x-tarn-blocked"};
  req.on_head = call.on_head;
  req.on_data = call.on_data;
  req.cancel = call.cancel;
  const net::Answer a = net::perform(req);
  HttpResult out;
  out.status = a.status;
  out.content_type = a.content_type;
  if (auto it = a.headers.find("x-tarn-blocked"); it != a.headers.end()) out.blocked = it->second;
  out.error = a.error;
  switch (a.failure) {
    case net::Failure::none: out.failure = HttpFailure::none; break;
    case net::Failure::refused: out.failure = HttpFailure::refused; break;
    case net::Failure::timeout: out.failure = HttpFailure::timeout; break;
    case net::Failure::too_large: out.failure = HttpFailure::too_large; break;
    case net::Failure::cancelled: out.failure = HttpFailure::cancelled; break;
    case net::Failure::address_refused:  // the text says which address and why
    case net::Failure::other: out.failure = HttpFailure::other; break;
  }
  return out;
}

}  // namespace tarn::backend::assistant
