#include "proxy_host/core_proxy_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "storage/json_text.hpp"
#include "system/clock.hpp"
#include "stats/cycle.hpp"
#include "storage/schema.hpp"

namespace tarn::backend {

using nlohmann::json;

bool FeedingSink::record(UsageRow row) {
  if (!row.blocked) {
    char cost[48];
    if (row.cost_usd) {
      // Four decimals, or two significant digits for less: a tiny call never reads as $0.0000.
      const double v = *row.cost_usd;
      const int decimals = v > 0 && v < 0.001 ? std::min(12, 1 - static_cast<int>(std::floor(std::log10(v)))) : 4;
      std::snprintf(cost, sizeof cost, "%s$%.*f", row.cost_partial ? "\xE2\x89\xA5" : "", decimals, v);
    } else {
      std::snprintf(cost, sizeof cost, "cost unknown");
    }
    const std::int64_t tokens = row.input_tokens + row.output_tokens + row.cached_input_tokens + row.cache_creation_tokens;
    // Written as text: a line per proxied call, usually read by nobody.
    using namespace json_text;
    std::string m = row.status >= 400 ? "\"level\":\"warning\"" : "\"level\":\"info\"";
    m += ",\"kind\":\"request\",\"provider\":";
    append_string(m, row.provider);
    m += ",\"model\":";
    append_string(m, row.model);
    m += ",\"project\":";
    if (row.project) append_string(m, *row.project);
    else m += "null";
    m += ",\"status\":";
    append_number(m, static_cast<std::int64_t>(row.status));
    m += ",\"tokens\":";
    append_number(m, tokens);
    m += ",\"cost\":";
    append_number(m, row.cost_usd);
    m += ",\"latency_ms\":";
    append_number(m, row.latency_ms);
    m += ",\"message\":";
    append_string(m, row.provider + " " + row.model + " " + std::to_string(row.status) + " · " + std::to_string(tokens) +
                         " tok · " + cost + " · " + std::to_string(row.latency_ms) + " ms");
    feed_.post_members(row.mode, m);
  }
  return store_.record(std::move(row));
}

std::vector<proxy::SpendSample> CoreProxyHost::spend_since(std::int64_t since_ms) {
  std::vector<proxy::SpendSample> out;
  // Row by row: every row leaves a rolling window at its own time, as "/stats" counts it.
  auto rows = queries_.spend_since(Mode::live, Source::api, since_ms);
  out.reserve(rows.size());
  for (auto& r : rows) {
    out.push_back(proxy::SpendSample{r.time_ms, std::move(r.provider), std::move(r.model), std::move(r.project),
                                     r.cost_usd, r.tokens, r.known_rows, r.unknown_rows});
  }
  return out;
}

std::int64_t CoreProxyHost::budget_cycle_start_ms(std::int64_t now_ms) { return local_month_start(now_ms); }

void CoreProxyHost::post_feed(proxy::FeedEntry e) {
  if (e.kind == "proxy_block" && on_refusal) on_refusal(e);
  feed_.post(Mode::live, json{{"ts", e.time_ms},
                              {"level", e.level},
                              {"kind", e.kind},
                              {"message", e.message},
                              {"provider", e.provider},
                              {"model", e.model},
                              {"project", e.project ? json(*e.project) : json(nullptr)}});
}

void CoreProxyHost::flight_event(proxy::FlightEvent event, std::int64_t time_ms, const std::string& status) {
  std::lock_guard lock(mu_);
  switch (event) {
    case proxy::FlightEvent::observed:
      ++counters_.total_observed;
      counters_.last_observed_at = time_ms;
      break;
    case proxy::FlightEvent::reroute_executed:
      ++counters_.total_reroute_executed;
      counters_.last_reroute_at = time_ms;
      counters_.last_reroute_status = status.empty() ? "executed" : status;
      break;
    case proxy::FlightEvent::reroute_failed:
      ++counters_.total_reroute_failed;
      counters_.last_reroute_at = time_ms;
      counters_.last_reroute_status = status.empty() ? "failed" : status;
      break;
  }
}

FlightCounters CoreProxyHost::counters() {
  std::lock_guard lock(mu_);
  return counters_;
}

}  // namespace tarn::backend
