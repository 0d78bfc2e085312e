#include "net/checked_resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/address_policy.hpp"

namespace tarn::backend::net {

std::vector<std::string> system_resolve(const std::string& host, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    error = "the name " + host + " could not be resolved (" + ::gai_strerror(rc) + ")";
    return {};
  }
  std::vector<std::string> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    std::string text = address_text(a->ai_addr, a->ai_addrlen);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  ::freeaddrinfo(list);
  if (out.empty()) error = "the name " + host + " has no internet address";
  return out;
}

CheckedAddresses resolve_checked(const std::string& host, bool loopback_only, const Resolver& resolve) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  CheckedAddresses out;
  // An address literal is its own answer, whoever resolves names.
  const bool literal = text_address_refusal(name, false).has_value();
  const std::vector<std::string> found = resolve && !literal ? resolve(name, out.error) : system_resolve(name, out.error);
  if (found.empty() && out.error.empty()) out.error = "the name " + name + " has no internet address";
  for (const std::string& address : found) {
    // A resolver that answered something other than an address is not believed.
    const std::string why = text_address_refusal(address, loopback_only).value_or("not an internet address");
    if (why.empty()) {
      out.allowed.push_back(address);
      continue;
    }
    if (!out.refused.empty()) out.refused += "; ";
    out.refused += "refused to connect to " + (address == name ? address : name + " (" + address + ")") + ": " + why;
  }
  return out;
}

}  // namespace tarn::backend::net
