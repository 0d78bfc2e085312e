#pragma once
// The collectors as the backend runs them: libcurl, the process environment, the recorded rows
// of the live API source and the batched usage store.
#include "collectors/collector_service.hpp"
#include "storage/usage_queries.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend {

collectors::CollectorDeps collector_deps(UsageQueries& queries, UsageStore& store);

}  // namespace tarn::backend
