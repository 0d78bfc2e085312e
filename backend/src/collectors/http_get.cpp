#include "collectors/http_get.hpp"

#include "net/outbound.hpp"

namespace tarn::backend::collectors {

HttpAnswer curl_get(const std::string& url, const HttpHeaders& headers) {
  net::Request req;
  req.url = url;
  for (const auto& [k, v] : headers) req.headers.push_back(k + ": " + v);
  req.user_agent = "tarn-backend-collector";
  req.deadlines = {std::chrono::milliseconds(5000), std::chrono::milliseconds(30000), std::chrono::seconds(0)};
  req.max_answer_bytes = 16u << 20;
  const net::Answer a = net::perform(req);
  HttpAnswer out;
  if (a.failure != net::Failure::none) {
    out.error = a.error;
    return out;
  }
  out.status = a.status;
  out.body = a.body;
  return out;
}

}  // namespace tarn::backend::collectors
