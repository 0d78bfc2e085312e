#include "alerts/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tarn::backend::alerts {
namespace {

constexpr std::size_t kMaxBody = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (out->size() < kMaxBody) out->append(data, std::min(len, kMaxBody - out->size()));
  return len;
}

struct Reader {
  const std::string* data;
  std::size_t pos = 0;
};

size_t feed(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  const size_t len = std::min(size * n, r->data->size() - r->pos);
  std::memcpy(buf, r->data->data() + r->pos, len);
  r->pos += len;
  return len;
}

struct Easy {
  Easy() : h(curl_easy_init()) {}
  ~Easy() {
    if (list) curl_slist_free_all(list);
    if (rcpt) curl_slist_free_all(rcpt);
    if (h) curl_easy_cleanup(h);
  }
  CURL* h;
  curl_slist* list = nullptr;
  curl_slist* rcpt = nullptr;
  char err[CURL_ERROR_SIZE] = {0};
};

void common(Easy& e, const TransportOptions& opt, const char* protocols) {
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.err);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, opt.connect_timeout_ms);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, opt.timeout_ms);
  if (!opt.ca_bundle.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, opt.ca_bundle.c_str());
}

std::string error_text(const Easy& e, CURLcode rc) { return e.err[0] ? std::string(e.err) : curl_easy_strerror(rc); }

}  // namespace

OutboundResult perform_http(const OutboundRequest& req, const TransportOptions& opt) {
  global_init();
  OutboundResult out;
  Easy e;
  if (!e.h) {
    out.error = "the HTTP client could not be created";
    return out;
  }
  common(e, opt, "http,https");
  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET") {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  e.list = curl_slist_append(e.list, "Expect:");  // no 100-continue round trip
  for (const auto& h : req.headers) e.list = curl_slist_append(e.list, h.c_str());
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.list);
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, "Tarn-Monitor");
  if (!req.basic_auth.empty()) {
    curl_easy_setopt(e.h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e.h, CURLOPT_USERPWD, req.basic_auth.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &out.body);
  const CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) {
    out.error = error_text(e, rc);
    return out;
  }
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &out.status);
  out.transport_ok = true;
  return out;
}

OutboundResult send_mail(const MailMessage& mail, const TransportOptions& opt) {
  global_init();
  OutboundResult out;
  Easy e;
  if (!e.h) {
    out.error = "the mail client could not be created";
    return out;
  }
  common(e, opt, "smtp,smtps");
  curl_easy_setopt(e.h, CURLOPT_URL, mail.url.c_str());
  // smtp:// upgrades with STARTTLS; a server that does not offer it is refused unless TLS was
  // explicitly not required (a loopback test relay).
  curl_easy_setopt(e.h, CURLOPT_USE_SSL, mail.require_tls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
  if (!mail.username.empty()) {
    curl_easy_setopt(e.h, CURLOPT_USERNAME, mail.username.c_str());
    curl_easy_setopt(e.h, CURLOPT_PASSWORD, mail.password.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_MAIL_FROM, ("<" + mail.from + ">").c_str());
  e.rcpt = curl_slist_append(e.rcpt, ("<" + mail.to + ">").c_str());
  curl_easy_setopt(e.h, CURLOPT_MAIL_RCPT, e.rcpt);
  Reader reader{&mail.payload};
  curl_easy_setopt(e.h, CURLOPT_READFUNCTION, feed);
  curl_easy_setopt(e.h, CURLOPT_READDATA, &reader);
  curl_easy_setopt(e.h, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(e.h);
  long code = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    out.error = error_text(e, rc);
    out.status = code;
    return out;
  }
  out.transport_ok = true;
  out.status = code ? code : 250;
  return out;
}

std::string url_scheme(const std::string& url) {
  const auto p = url.find("://");
  if (p == std::string::npos) return "";
  std::string s = url.substr(0, p);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string url_host(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return "";
  std::string rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return "";  // credentials in the authority: refused
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    return close == std::string::npos ? "" : rest.substr(1, close - 1);
  }
  rest = rest.substr(0, rest.find(':'));
  std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return rest;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace tarn::backend::alerts
