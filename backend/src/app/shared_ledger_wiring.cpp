#include "app/shared_ledger_wiring.hpp"

#include <cstdio>
#include <filesystem>

#include "system/clock.hpp"
#include "shared_ledger/shared_ledger_routes.hpp"
#include "stats/cycle.hpp"

namespace tarn::backend {

std::unique_ptr<shared_ledger::SharedLedger> make_shared_ledger(const std::string& db_path, DocumentStore& docs,
                                                                SecretStore& secrets, TerminalFeed& feed) {
  shared_ledger::SharedLedger::Options o;
  o.outbox_path = (std::filesystem::path(db_path).parent_path() / "shared_ledger_outbox.db").string();
  o.secret = [&secrets](const std::string& key) { return secrets.get(key); };
  o.notice = [&feed](const std::string& level, const std::string& message) {
    feed.post(Mode::live, nlohmann::json{{"level", level}, {"kind", "shared_ledger"}, {"message", message}});
  };
  auto ledger = std::make_unique<shared_ledger::SharedLedger>(std::move(o));
  auto cfg = shared_ledger::load_saved_config(docs);
  if (cfg) {
    ledger->configure(std::move(*cfg));
  } else {
    std::fprintf(stderr, "tarn-backend: %s\n", cfg.error().c_str());
    feed.post(Mode::live, nlohmann::json{{"level", "warning"}, {"kind", "shared_ledger"}, {"message", cfg.error()}});
  }
  return ledger;
}

void add_shared_ledger_routes(RouteTable& routes, shared_ledger::SharedLedger& ledger, DocumentStore& docs,
                              SecretStore& secrets, SettingsService& settings, UsageQueries& queries) {
  shared_ledger::RouteDeps d;
  d.ledger = &ledger;
  d.docs = &docs;
  d.secrets = &secrets;
  d.policy = [&settings] { return proxy::compile_policy(*settings.proxy_settings()); };
  d.cycle_start = [](std::int64_t now) { return local_month_start(now); };
  d.local_spend = [&queries](std::int64_t since) {
    const Agg a = queries.total(Mode::live, Source::api, since, now_ms() + 1);
    return shared_ledger::LocalSpend{a.cost_known, a.known_rows, a.unknown_rows};
  };
  d.now_ms = [] { return now_ms(); };
  shared_ledger::add_shared_ledger_routes(routes, std::move(d));
}

}  // namespace tarn::backend
