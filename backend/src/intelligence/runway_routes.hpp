#pragma once
// GET "/intelligence/runway?source=live&source=frontier": the runway forecast per provider and
// source from the recorded rows and the plans of "/credits/{provider}". Totals run over the
// current Tarn month (the budget's cycle); rates over the last 5 minutes, 24 hours and 7 days.
#include <string>

#include "http/route_table.hpp"
#include "storage/document_store.hpp"
#include "storage/usage_queries.hpp"

namespace tarn::backend::intelligence {

void add_runway_routes(RouteTable& routes, UsageQueries& queries, DocumentStore& docs, const std::string& db_path);

}  // namespace tarn::backend::intelligence
