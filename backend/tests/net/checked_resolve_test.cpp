// Resolving a name for a connection made outside the outbound client: which of its addresses
// may be connected to, in the resolver's order, and why the others may not.
#include <gtest/gtest.h>

#include <map>

#include "net/checked_resolve.hpp"

namespace tarn::backend::net {
namespace {

TEST(CheckedResolve, OnlyTheAddressesThePolicyAllowsAreHandedBack) {
  const std::map<std::string, std::vector<std::string>> names{
      {"mixed.test", {"169.254.169.254", "10.0.0.5", "fe80::1", "2001:db8::7"}},
      {"lan.test", {"192.168.1.20"}},
      {"liar.test", {"db.example.org"}},  // a resolver that answers a name is not believed
  };
  const Resolver resolver = [&names](const std::string& host, std::string& error) {
    auto it = names.find(host);
    if (it == names.end()) error = "no such name";
    return it == names.end() ? std::vector<std::string>{} : it->second;
  };
  struct Case {
    const char* host;
    bool loopback_only;
    std::vector<std::string> allowed;
    const char* refused;  // a part of the refusal ("" for none)
    const char* error;
  } cases[] = {
      {"mixed.test", false, {"10.0.0.5", "2001:db8::7"}, "mixed.test (169.254.169.254): a link-local address", ""},
      {"mixed.test", true, {}, "mixed.test (10.0.0.5): not this machine", ""},
      {"lan.test", false, {"192.168.1.20"}, "", ""},
      {"liar.test", false, {}, "(db.example.org): not an internet address", ""},
      {"gone.test", false, {}, "", "no such name"},
      // Literals answer themselves, brackets or not, and never reach the resolver.
      {"[::1]", true, {"::1"}, "", ""},
      {"127.0.0.1", true, {"127.0.0.1"}, "", ""},
      {"169.254.169.254", false, {}, "refused to connect to 169.254.169.254: a link-local", ""},
      {"[64:ff9b::a9fe:a9fe]", false, {}, "a link-local", ""},
  };
  for (const Case& c : cases) {
    const CheckedAddresses got = resolve_checked(c.host, c.loopback_only, resolver);
    EXPECT_EQ(got.allowed, c.allowed) << c.host;
    if (*c.refused) EXPECT_NE(got.refused.find(c.refused), std::string::npos) << c.host << ": " << got.refused;
    else EXPECT_EQ(got.refused, "") << c.host;
    EXPECT_EQ(got.error, c.error) << c.host;
  }
}

}  // namespace
}  // namespace tarn::backend::net
