#pragma once
// Name resolution for the connections the backend makes by itself rather than through
// net/outbound.hpp (the shared ledger's libpq connection): the name is resolved here, every
// address checked with net/address_policy.hpp, and only the allowed addresses handed back as
// numbers, so the caller connects to exactly what was checked and nothing resolves the name
// a second time.
#include <functional>
#include <string>
#include <vector>

namespace tarn::backend::net {

// The addresses a name resolves to, as numeric text ("10.0.0.5", "::1"), in the resolver's
// order; on failure none and `error` says why.
using Resolver = std::function<std::vector<std::string>(const std::string& host, std::string& error)>;

// The system's resolver (getaddrinfo). A numeric host answers itself.
std::vector<std::string> system_resolve(const std::string& host, std::string& error);

struct CheckedAddresses {
  std::vector<std::string> allowed;  // to connect to, in order
  std::string refused;  // "refused to connect to <host> (<address>): <why>" for the others, "; " between
  std::string error;    // the name could not be resolved
};

// `host` may be bracketed ("[::1]"). `loopback_only` for connections whose traffic is not
// protected by a checked certificate: those may only reach this machine. An empty `resolve`
// is the system's resolver; address literals never reach `resolve`.
CheckedAddresses resolve_checked(const std::string& host, bool loopback_only, const Resolver& resolve = {});

}  // namespace tarn::backend::net
