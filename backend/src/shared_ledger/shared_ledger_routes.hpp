#pragma once
// "/shared-ledger": the connection settings and their secrets, the state of the link, and the
// spend of every machine as the pages show it.
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "proxy/policy.hpp"
#include "secrets/secret_store.hpp"
#include "http/route_table.hpp"
#include "shared_ledger/shared_ledger.hpp"
#include "storage/document_store.hpp"

namespace tarn::shared_ledger {

struct LocalSpend {
  double cost_usd = 0;
  std::int64_t known_rows = 0, unknown_rows = 0;
};

struct RouteDeps {
  SharedLedger* ledger = nullptr;
  backend::DocumentStore* docs = nullptr;
  backend::SecretStore* secrets = nullptr;
  std::function<proxy::Policy()> policy;                    // this machine's enforced limits
  std::function<std::int64_t(std::int64_t)> cycle_start;    // Tarn month start for a time
  std::function<LocalSpend(std::int64_t since_ms)> local_spend;  // this machine's own ledger
  std::function<std::int64_t()> now_ms;
};

// The saved settings (defaults when none), applied to the ledger; an unreadable document
// leaves the ledger off and says why.
Result<LedgerConfig> load_saved_config(backend::DocumentStore& docs);

void add_shared_ledger_routes(backend::RouteTable& routes, RouteDeps deps);

// The spend answer from what the server and this machine know. A figure is whole only when
// the server answered: otherwise the total is null and "complete" false.
nlohmann::json spend_answer(const SharedLedger::SpendView& view, const SharedLedger::Status& status,
                            const LedgerConfig& cfg, const LocalSpend& local, std::int64_t since_ms);

}  // namespace tarn::shared_ledger
