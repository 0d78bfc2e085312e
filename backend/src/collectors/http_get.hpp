#pragma once
// A plain HTTPS GET for the collectors (net/outbound.hpp): certificate checks always on, bounded
// time and answer size, no redirects (an admin key must never follow a redirect elsewhere), no
// environment proxy, plain http only to this machine.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::backend::collectors {

struct HttpAnswer {
  int status = 0;       // 0 when no answer arrived
  std::string body;
  std::string error;    // transport error text when status is 0
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The function the collectors call; tests give their own.
using HttpGet = std::function<HttpAnswer(const std::string& url, const HttpHeaders& headers)>;

HttpAnswer curl_get(const std::string& url, const HttpHeaders& headers);

}  // namespace tarn::backend::collectors
