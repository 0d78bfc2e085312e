#include "net/outbound.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "net/address_policy.hpp"

namespace tarn::backend::net {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Request* req = nullptr;  // null for mail
  CURL* curl = nullptr;
  Answer* out = nullptr;
  bool loopback_only = false;
  std::size_t received = 0;
  bool too_large = false;
  bool stopped_by_reader = false;
  std::string refused;  // why the last address was refused
  char error[CURL_ERROR_SIZE] = {0};
};

struct Lists {
  curl_slist* headers = nullptr;
  curl_slist* pinned = nullptr;
  curl_slist* rcpt = nullptr;
  ~Lists() {
    for (curl_slist* l : {headers, pinned, rcpt})
      if (l) curl_slist_free_all(l);
  }
};

// Every connection the transfer makes passes here with the address it resolved to.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    if (std::string why = address_refusal(&a->addr, a->addrlen, t->loopback_only); !why.empty()) {
      t->refused = "refused to connect to " + address_text(&a->addr, a->addrlen) + ": " + why;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const Request& r = *t->req;
  t->received += len;
  if (r.on_data) {
    if (t->received > r.max_answer_bytes) {
      t->too_large = true;
      return 0;
    }
    if (!r.on_data(std::string_view(data, len))) {
      t->stopped_by_reader = true;
      return 0;
    }
    return len;
  }
  std::string& body = t->out->body;
  if (body.size() + len > r.max_answer_bytes) {
    if (!r.keep_first_bytes) {
      t->too_large = true;
      return 0;
    }
    body.append(data, r.max_answer_bytes - body.size());
    return len;
  }
  body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && t->req->on_head) {  // 1xx heads are followed by the real one
      char* ct = nullptr;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_TYPE, &ct);
      t->req->on_head(static_cast<int>(status), ct ? std::string(ct) : std::string());
    }
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || t->req->keep_headers.empty()) return len;
  const std::string name = text::ascii_lower(line.substr(0, colon));
  if (std::find(t->req->keep_headers.begin(), t->req->keep_headers.end(), name) != t->req->keep_headers.end())
    t->out->headers[name] = text::trim_space(line.substr(colon + 1));
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<Transfer*>(user);
  return t->req && t->req->cancel && t->req->cancel->load() ? 1 : 0;
}

// The options every call has, whatever the caller asks for.
void safe_options(CURL* c, Transfer& t, const std::string& protocols, const std::string& ca_bundle, const Deadlines& d) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle.c_str());
  // An empty proxy turns off the environment's http_proxy / https_proxy / all_proxy.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(d.total.count()));
  if (d.stall.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(d.stall.count()));
  }
}

void fill_failure(Answer& out, const Transfer& t, CURLcode rc) {
  out.error = t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(rc));
  if (t.too_large) out.failure = Failure::too_large;
  else if (!t.refused.empty() && rc == CURLE_COULDNT_CONNECT) {
    out.failure = Failure::address_refused;
    out.error = t.refused;
  } else if (rc == CURLE_COULDNT_CONNECT) out.failure = Failure::refused;
  else if (rc == CURLE_OPERATION_TIMEDOUT) out.failure = Failure::timeout;
  else if (rc == CURLE_ABORTED_BY_CALLBACK) out.failure = Failure::cancelled;
  else out.failure = Failure::other;
}

}  // namespace

Answer perform(const Request& req) {
  global_init();
  Answer out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.failure = Failure::other;
    out.error = "the HTTP client could not start";
    return out;
  }
  CURL* c = curl.get();
  Transfer t;
  t.req = &req;
  t.curl = c;
  t.out = &out;
  t.loopback_only = url_scheme(req.url) != "https";
  safe_options(c, t, req.protocols, req.ca_bundle, req.deadlines);
  Lists lists;
  lists.headers = curl_slist_append(nullptr, "Expect:");  // no 100-continue round trip
  for (const std::string& h : req.headers) lists.headers = curl_slist_append(lists.headers, h.c_str());
  for (const std::string& p : req.pinned) lists.pinned = curl_slist_append(lists.pinned, p.c_str());
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, lists.headers);
  if (lists.pinned) curl_easy_setopt(c, CURLOPT_RESOLVE, lists.pinned);
  curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  if (!req.basic_auth.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, req.basic_auth.c_str());
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (req.cancel) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) out.content_type = ct;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_by_reader)) return out;
  fill_failure(out, t, rc);
  return out;
}

namespace {

struct MailReader {
  const std::string* data;
  std::size_t pos = 0;
};

std::size_t feed(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<MailReader*>(user);
  const std::size_t len = std::min(size * n, r->data->size() - r->pos);
  std::memcpy(buf, r->data->data() + r->pos, len);
  r->pos += len;
  return len;
}

std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

Answer send_mail(const Mail& mail) {
  global_init();
  Answer out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.failure = Failure::other;
    out.error = "the mail client could not start";
    return out;
  }
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.out = &out;
  t.loopback_only = !mail.require_tls;
  safe_options(c, t, "smtp,smtps", mail.ca_bundle, mail.deadlines);
  curl_easy_setopt(c, CURLOPT_URL, mail.url.c_str());
  // smtp:// upgrades with STARTTLS; a server that does not offer it is refused unless TLS was
  // explicitly not required (a relay on this machine).
  curl_easy_setopt(c, CURLOPT_USE_SSL, mail.require_tls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
  if (!mail.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, mail.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, mail.password.c_str());
  }
  const std::string from = "<" + mail.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  Lists lists;
  lists.rcpt = curl_slist_append(nullptr, ("<" + mail.to + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, lists.rcpt);
  MailReader reader{&mail.payload};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, feed);
  curl_easy_setopt(c, CURLOPT_READDATA, &reader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ignore_body);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  out.status = static_cast<int>(code);
  if (rc != CURLE_OK) {
    fill_failure(out, t, rc);
    return out;
  }
  if (out.status == 0) out.status = 250;
  return out;
}

std::string url_scheme(const std::string& url) {
  const auto p = url.find("://");
  if (p == std::string::npos) return "";
  return text::ascii_lower(url.substr(0, p));
}

std::string url_host(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return "";
  std::string rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return "";  // credentials in the authority: refused
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    return close == std::string::npos ? "" : text::ascii_lower(rest.substr(1, close - 1));
  }
  return text::ascii_lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char ch : host) {
    if (ch == '.') ++dots;
    else if (ch < '0' || ch > '9') return false;
  }
  return dots == 3;
}

}  // namespace tarn::backend::net
