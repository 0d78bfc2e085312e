// Upstream TLS: a certificate the proxy cannot verify, or one for another host name, is refused
// before the request is sent; one signed by a configured CA for the host is accepted.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "../support/self_signed.hpp"
#include "fake_host.hpp"
#include "proxy_front.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {
namespace {

namespace fs = std::filesystem;

using tarn::backend::testing::write_self_signed;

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

  struct Case {
    bool trusted;
    const char* host;  // the certificate names 127.0.0.1 only
    bool accepted;
  };
  for (const Case& k : {Case{true, "127.0.0.1", true}, Case{false, "127.0.0.1", false}, Case{true, "localhost", false}}) {
    SCOPED_TRACE(std::string(k.host) + (k.trusted ? " trusted" : " untrusted"));
    testing::FakeHost host;
    ProxyConfig config;
    config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
    config.upstream_overrides["openai"] = std::string("https://") + k.host + ":" + std::to_string(up.port) + "/v1";
    if (k.trusted) config.ca_bundle = dir / "cert.pem";
    auto service = make_proxy_service(host, config);
    ASSERT_TRUE(service->start().ok());
    {
      testing::ProxyFront proxy(*service);
      httplib::Client c("127.0.0.1", proxy.port());
      int before = reached.load();
      auto res = c.Post("/proxy/openai/v1/chat/completions", R"({"model":"gpt-test"})", "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, k.accepted ? 200 : 502) << res->body;
      EXPECT_EQ(reached.load() - before, k.accepted ? 1 : 0);
      if (!k.accepted) {
        EXPECT_NE(res->body.find("certificate could not be verified"), std::string::npos) << res->body;
      }
    }
    service->stop();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarn::proxy
