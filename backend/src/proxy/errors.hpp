#pragma once
// Refusals written the way each provider writes its own errors, so every SDK shows the text.
#include <string>

#include "proxy/providers.hpp"

namespace tarn::proxy {

enum class RefusalKind {
  rate_limit,
  budget,
  kill_switch,
  bad_request,
  upstream_unreachable,
  upgrade_unsupported,
  spend_unrecordable,
};

struct Refusal {
  int status = 0;
  std::string body;  // JSON
};

// Statuses: 429 for rpm/tpm caps, 403 for spend limits and kill switches, 400 for a request
// the proxy cannot read, 502 when the upstream cannot be reached, 503 while the spend of a
// call could not be kept.
Refusal make_refusal(Dialect dialect, RefusalKind kind, const std::string& message);

}  // namespace tarn::proxy
