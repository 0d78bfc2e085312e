#include "fakes.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <openssl/ssl.h>

#include <cstdio>

namespace tarn::backend::alerts::testing {

FakeSmtp::FakeSmtp(Tls tls, std::string cert, std::string key) : tls_(tls) {
  if (tls_ != Tls::none) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(fd_, 4);
  thread_ = std::thread([this] { serve(); });
}

FakeSmtp::~FakeSmtp() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void FakeSmtp::serve() {
  while (!stop_) {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = nullptr;
    auto start_tls = [&] {
      ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(ssl, c);
      return SSL_accept(ssl) == 1;
    };
    auto say = [&](const std::string& s) {
      return ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0 : ::send(c, s.data(), s.size(), MSG_NOSIGNAL) > 0;
    };
    auto hear = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(c, buf, static_cast<size_t>(n), 0)); };
    std::string log, buf;
    bool alive = tls_ != Tls::implicit || start_tls();
    if (alive) say("220 fake ESMTP\r\n");
    bool data = false;
    char chunk[4096];
    while (alive) {
      const int n = hear(chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t p;
      while (alive && (p = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, p);
        buf.erase(0, p + 2);
        log += line + "\n";
        if (data) {
          if (line == ".") {
            data = false;
            say("250 queued\r\n");
          }
          continue;
        }
        if (line.rfind("EHLO", 0) == 0) {
          say(tls_ == Tls::starttls && !ssl ? "250-fake\r\n250-STARTTLS\r\n250 8BITMIME\r\n" : "250-fake\r\n250 8BITMIME\r\n");
        } else if (line == "STARTTLS" && tls_ == Tls::starttls && !ssl) {
          say("220 go ahead\r\n");
          log += "[tls]\n";
          alive = start_tls();
        } else if (line == "DATA") {
          data = true;
          say("354 go\r\n");
        } else if (line == "QUIT") {
          say("221 bye\r\n");
          alive = false;
        } else {
          say("250 ok\r\n");
        }
      }
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(c);
    std::lock_guard lock(mu_);
    transcripts_.push_back(log);
  }
}

}  // namespace tarn::backend::alerts::testing
