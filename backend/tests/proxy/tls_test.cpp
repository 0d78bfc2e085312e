// Upstream TLS: a certificate the proxy cannot verify is refused before the request is sent;
// one signed by a configured CA is accepted.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "fake_host.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {
namespace {

namespace fs = std::filesystem;

// A throwaway self-signed certificate for 127.0.0.1 (it is its own CA).
void write_self_signed(const fs::path& cert_path, const fs::path& key_path) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = std::fopen(cert_path.c_str(), "wb");
  FILE* k = std::fopen(key_path.c_str(), "wb");
  ASSERT_TRUE(c && k);
  PEM_write_X509(c, cert);
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

struct Running {
  explicit Running(httplib::Server& s) : server(s) {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Running() {
    server.stop();
    thread.join();
  }
  httplib::Server& server;
  std::thread thread;
  int port = 0;
};

TEST(UpstreamTls, VerifiesTheCertificate) {
  fs::path dir = fs::temp_directory_path() / ("tarn-proxy-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_self_signed(dir / "cert.pem", dir / "key.pem");
  httplib::SSLServer upstream((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  std::atomic<int> reached{0};
  upstream.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content(R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})", "application/json");
  });
  Running up(upstream);

  for (bool trusted : {true, false}) {
    testing::FakeHost host;
    ProxyConfig config;
    config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
    config.upstream_overrides["openai"] = "https://127.0.0.1:" + std::to_string(up.port) + "/v1";
    if (trusted) config.ca_bundle = dir / "cert.pem";
    auto service = make_proxy_service(host, config);
    ASSERT_TRUE(service->start().ok());
    httplib::Server front;
    service->register_routes(front);
    {
      Running proxy(front);
      httplib::Client c("127.0.0.1", proxy.port);
      int before = reached.load();
      auto res = c.Post("/proxy/openai/v1/chat/completions", R"({"model":"gpt-test"})", "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, trusted ? 200 : 502) << res->body;
      EXPECT_EQ(reached.load() - before, trusted ? 1 : 0);
    }
    service->stop();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarn::proxy
