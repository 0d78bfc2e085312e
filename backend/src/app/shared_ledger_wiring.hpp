#pragma once
// Builds the shared ledger client from the saved settings and mounts its endpoints, so the
// backend's main function only names it.
#include <memory>
#include <string>

#include "secrets/secret_store.hpp"
#include "http/route_table.hpp"
#include "settings/settings_service.hpp"
#include "feed/terminal_feed.hpp"
#include "shared_ledger/shared_ledger.hpp"
#include "storage/document_store.hpp"
#include "storage/usage_queries.hpp"

namespace tarn::backend {

std::unique_ptr<shared_ledger::SharedLedger> make_shared_ledger(const std::string& db_path, DocumentStore& docs,
                                                                SecretStore& secrets, TerminalFeed& feed);

void add_shared_ledger_routes(RouteTable& routes, shared_ledger::SharedLedger& ledger, DocumentStore& docs,
                              SecretStore& secrets, SettingsService& settings, UsageQueries& queries);

}  // namespace tarn::backend
