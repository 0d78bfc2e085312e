#pragma once
// The decision taken before a request leaves the machine: kill switches, then every
// applicable limit with its reservation, then the flight rule for a would-block.
#include <cstdint>
#include <optional>
#include <string>

#include "proxy/catalogue.hpp"
#include "proxy/errors.hpp"
#include "proxy/ledger.hpp"
#include "proxy/policy.hpp"
#include "proxy/proxy_host.hpp"
#include "proxy/request_info.hpp"

namespace tarn::proxy {

struct Decision {
  bool forward = false;
  RequestScope scope;                       // after a reroute, the fallback model
  const CatalogueModel* model = nullptr;    // catalogue entry of scope.model
  std::optional<Ledger::Ticket> ticket;     // set when forwarded
  std::string shared_reservation;           // the shared ledger's reservation, when it holds one
  bool observed = false;                    // a limit would have blocked; forwarded by rule
  bool rerouted = false;
  std::string reason;                       // block / observe / reroute text
  RefusalKind refusal = RefusalKind::budget;
  RefusedFor refused;                       // what a refusal names, for the alerts
  std::optional<FlightEvent> flight;        // for the host's counters
  std::string flight_status;
  std::int64_t retry_after_s = 0;           // rate refusals: when the window has room again
};

struct AdmissionInput {
  const Policy* policy = nullptr;
  const Catalogue* catalogue = nullptr;
  Ledger* ledger = nullptr;
  RequestScope scope;
  const RequestInfo* info = nullptr;
  std::int64_t now_ms = 0;
  std::int64_t cycle_start_ms = 0;
  bool model_rewritable = true;  // a reroute needs to rewrite the model (JSON body or path)
};

Decision decide(const AdmissionInput& in);

// Client-facing text naming the limit that blocks.
std::string block_text(const Block& b, std::string_view model = {});

// The reservation for a request to `model` (nullptr when unknown).
Reservation reservation_for(const RequestInfo& info, const CatalogueModel* model);

}  // namespace tarn::proxy
