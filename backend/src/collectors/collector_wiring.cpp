#include "collectors/collector_wiring.hpp"

#include <cstdlib>

namespace tarn::backend {

collectors::CollectorDeps collector_deps(UsageQueries& queries, UsageStore& store) {
  collectors::CollectorDeps d;
  d.get = collectors::curl_get;
  d.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  d.recorded = [&queries](const std::string& provider, std::int64_t start, std::int64_t end) {
    collectors::Recorded r;
    for (const auto& [k, a] : queries.groups(Mode::live, Source::api, start, end)) {
      if (std::get<0>(k) != provider) continue;
      r.requests += a.requests - a.blocked_rows;
      r.tokens.input_tokens += a.input_tokens;
      r.tokens.output_tokens += a.output_tokens;
      r.tokens.cached_input_tokens += a.cached_input_tokens;
      r.tokens.cache_creation_tokens += a.cache_creation_tokens;
      r.cost_usd += a.cost_known;
    }
    return r;
  };
  d.store = [&store](std::vector<UsageRow> rows) {
    bool all = true;
    for (auto& r : rows) all = store.record(std::move(r)) && all;
    // The next sync compares with what is stored, so these must be committed first.
    store.flush();
    return all;
  };
  return d;
}

}  // namespace tarn::backend
