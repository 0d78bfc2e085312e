// The backend's one outbound client: where it may connect (checked on the address it really
// connects to), and the options no caller can lose (certificates, no environment proxy).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <chrono>

#include "../alerts/fakes.hpp"
#include "collectors/http_get.hpp"
#include "net/address_policy.hpp"
#include "net/outbound.hpp"

namespace tarn::backend::net {
namespace {

using alerts::testing::FakeEndpoint;

std::string refusal_of(const std::string& text, bool loopback_only = false) {
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    return address_refusal(reinterpret_cast<const sockaddr*>(&a4), sizeof a4, loopback_only);
  }
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr), 1) << text;
  a6.sin6_family = AF_INET6;
  return address_refusal(reinterpret_cast<const sockaddr*>(&a6), sizeof a6, loopback_only);
}

TEST(AddressPolicy, MetadataAndLinkLocalNeverPrivateLanAlwaysPlainTextOnlyHere) {
  struct Case {
    const char* address;
    bool refused;
    bool refused_in_plain_text;
  } cases[] = {
      {"169.254.169.254", true, true},  {"169.254.0.1", true, true},    {"100.100.100.200", true, true},
      {"0.0.0.0", true, true},          {"fe80::1", true, true},        {"febf::1", true, true},
      {"fd00:ec2::254", true, true},    {"::", true, true},             {"::ffff:169.254.169.254", true, true},
      {"64:ff9b::a9fe:a9fe", true, true},
      // Self-hosted receivers on the LAN and public services are fine over https.
      {"10.0.0.5", false, true},        {"192.168.1.20", false, true},  {"172.16.0.9", false, true},
      {"fd12:3456::1", false, true},    {"8.8.8.8", false, true},       {"2001:db8::1", false, true},
      {"100.100.100.201", false, true}, {"fec0::1", false, true},
      // This machine, in every form.
      {"127.0.0.1", false, false},      {"127.8.9.10", false, false},   {"::1", false, false},
      {"::ffff:127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!refusal_of(c.address).empty(), c.refused) << c.address;
    EXPECT_EQ(!refusal_of(c.address, true).empty(), c.refused_in_plain_text) << c.address;
  }
  EXPECT_NE(refusal_of("169.254.169.254").find("link-local"), std::string::npos);
  // Written into a setting: refused when saved, names only when they resolve.
  for (const char* host : {"169.254.169.254", "fe80::1%eth0", "fd00:ec2::254", "100.100.100.200"})
    EXPECT_FALSE(literal_refusal(host).empty()) << host;
  for (const char* host : {"hooks.slack.com", "10.0.0.1", "127.0.0.1", "::1", "metadata.google.internal"})
    EXPECT_TRUE(literal_refusal(host).empty()) << host;
}

Request quick(const std::string& url) {
  Request r;
  r.url = url;
  r.deadlines = {std::chrono::milliseconds(3000), std::chrono::milliseconds(5000), std::chrono::seconds(0)};
  return r;
}

TEST(Outbound, RefusedAddressesAreCheckedOnTheAddressANameResolvesTo) {
  FakeEndpoint target;
  const std::string port = std::to_string(target.port());
  struct Case {
    std::string url;
    std::vector<std::string> pinned;  // what the resolver answers for the name
    const char* says;
  } cases[] = {
      {"https://169.254.169.254/latest/meta-data/", {}, "169.254.169.254"},
      {"https://[fd00:ec2::254]/latest/meta-data/", {}, "fd00:ec2::254"},
      {"https://hooks.example.org/x", {"hooks.example.org:443:169.254.169.254"}, "link-local"},
      {"https://hooks.example.org/x", {"hooks.example.org:443:[::ffff:169.254.169.254]"}, "link-local"},
      {"https://[fe80::1]/x", {}, "link-local"},
      // Plain http to a name that is not this machine, whatever the name says.
      {"http://localhost.example:" + port + "/x", {"localhost.example:" + port + ":10.0.0.7"}, "only go to this machine"},
  };
  for (const Case& c : cases) {
    Request r = quick(c.url);
    r.pinned = c.pinned;
    const auto t0 = std::chrono::steady_clock::now();
    const Answer a = perform(r);
    EXPECT_EQ(a.failure, Failure::address_refused) << c.url << ": " << a.error;
    EXPECT_NE(a.error.find(c.says), std::string::npos) << a.error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "refused before any connection attempt";
  }
  // A name that resolves to this machine may be called in plain http.
  Request here = quick("http://receiver.example:" + port + "/ok");
  here.pinned = {"receiver.example:" + port + ":127.0.0.1"};
  const Answer ok = perform(here);
  EXPECT_EQ(ok.failure, Failure::none) << ok.error;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(target.seen().size(), 1u);
}

TEST(Outbound, TheEnvironmentsProxyNeverSeesACallAndCertificatesAreVerified) {
  FakeEndpoint target, proxy;
  for (const char* k : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::setenv(k, proxy.base().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const Answer a = perform(quick(target.base() + "/report"));
  // The collectors' admin-key calls too (they carry the key in a header).
  const collectors::HttpAnswer c = collectors::curl_get(target.base() + "/v1/organization/usage", {{"x-api-key", "admin-key"}});
  for (const char* k : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(k);
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(c.status, 200) << c.error;
  EXPECT_EQ(target.seen().size(), 2u);
  EXPECT_TRUE(proxy.seen().empty()) << "the environment's proxy saw " << proxy.seen()[0].path;

  char tmpl[] = "/tmp/tarn-net-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  alerts::testing::write_self_signed(dir / "cert.pem", dir / "key.pem");
  FakeEndpoint tls((dir / "cert.pem").string(), (dir / "key.pem").string());
  EXPECT_EQ(perform(quick(tls.base("https") + "/x")).failure, Failure::other);  // unknown issuer
  Request trusted = quick(tls.base("https") + "/x");
  trusted.ca_bundle = (dir / "cert.pem").string();
  EXPECT_EQ(perform(trusted).status, 200);
  EXPECT_EQ(tls.seen().size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn::backend::net
