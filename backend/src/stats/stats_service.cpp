#include "stats/stats_service.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "stats/burn.hpp"
#include "stats/cycle.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() / 4;

// Sums of many small prices carry binary noise in their last digits; twelve decimals keep a
// single cheap call ($0.0000345) exact while dropping that noise.
double money(double v) { return std::round(v * 1e12) / 1e12; }

json provider_entry(const Agg& a) {
  json e{{"requests", a.requests}, {"tokens", a.tokens()}, {"blocked_requests", a.blocked_rows}};
  put_spend(e, a, "cost", "cost_partial", "cost_known_rows", "cost_unknown_rows");
  return e;
}

double settings_number(const json& s, const char* k) { return s.contains(k) && s[k].is_number() ? s[k].get<double>() : 0; }

}  // namespace

void put_spend(json& out, const Agg& a, const char* amount_key, const char* partial_key, const char* known_key,
               const char* unknown_key) {
  // Only unknown rows: the amount is unknown, so it is left out rather than shown as 0.
  if (a.known_rows > 0 || a.unknown_rows == 0) {
    out[amount_key] = money(a.cost_known);
  } else {
    out[amount_key] = nullptr;
  }
  out[partial_key] = a.known_rows > 0 && a.cost_partial();
  out[known_key] = a.known_rows;
  out[unknown_key] = a.unknown_rows;
}

json row_json(const UsageRow& r) {
  json j{{"id", r.id},
         {"timestamp", iso_utc(r.time_ms)},
         {"time_ms", r.time_ms},
         {"mode", to_string(r.mode)},
         {"source", to_string(r.source)},
         {"capture_method", to_string(r.capture)},
         {"provider", r.provider},
         {"model", r.model},
         {"project", r.project ? json(*r.project) : json(nullptr)},
         {"input_tokens", r.input_tokens},
         {"output_tokens", r.output_tokens},
         {"cached_input_tokens", r.cached_input_tokens},
         {"cache_creation_tokens", r.cache_creation_tokens},
         {"total_tokens", r.input_tokens + r.output_tokens + r.cached_input_tokens + r.cache_creation_tokens},
         {"cost", r.cost_usd ? json(*r.cost_usd) : json(nullptr)},
         {"cost_partial", r.cost_partial},
         {"cost_estimated", r.cost_estimated},
         {"latency_ms", r.latency_ms},
         {"status", r.status},
         {"blocked", r.blocked},
         {"observed", r.observed},
         {"block_reason", r.block_reason},
         {"endpoint", r.endpoint}};
  return j;
}

json StatsService::stats(Mode mode, Source source, std::int64_t now) {
  const auto all = q_.groups(mode, source, 0, kFar);
  Agg total;
  json providers = json::object();
  std::map<std::string, Agg> per_provider;
  std::map<std::string, Agg> per_project;
  for (const auto& [k, a] : all) {
    total.add(a);
    per_provider[std::get<0>(k)].add(a);
    if (!std::get<2>(k).empty()) per_project[std::get<2>(k)].add(a);
  }
  for (const auto& [p, a] : per_provider) providers[p] = provider_entry(a);
  // Spend of the requests attributed to a project (the proxy's project header), all time.
  json project_spend = json::object();
  for (const auto& [p, a] : per_project) project_spend[p] = provider_entry(a);

  json out{{"source", source == Source::frontier ? "frontier" : "live"}, {"mode", to_string(mode)}};
  if (total.known_rows > 0 || total.unknown_rows == 0) out["total_cost"] = money(total.cost_known);
  out["cost_partial"] = total.cost_partial();
  out["cost_known_rows"] = total.known_rows;
  out["cost_unknown_rows"] = total.unknown_rows;
  out["total_requests"] = total.requests;
  out["total_tokens"] = total.tokens();
  out["input_tokens"] = total.input_tokens;
  out["output_tokens"] = total.output_tokens;
  out["cached_input_tokens"] = total.cached_input_tokens;
  out["cache_creation_tokens"] = total.cache_creation_tokens;
  out["blocked_requests"] = total.blocked_rows;

  const Agg minute = q_.total(mode, source, now - kMinute, now + 1);
  out["rpm"] = minute.requests;
  out["tpm"] = minute.tokens();

  // Latency: median of the most recent answered requests of the last 15 minutes.
  const auto recent = q_.recent(mode, false, source, 50);
  std::vector<std::int64_t> lat;
  for (const auto& r : recent) {
    if (!r.blocked && r.time_ms >= now - 15 * kMinute) lat.push_back(r.latency_ms);
  }
  out["latency_label"] = "LATENCY";
  if (lat.empty()) {
    out["latency"] = nullptr;
    out["latency_scope"] = "unavailable";
    out["latency_detail"] = "No answered requests in the last 15 minutes.";
  } else {
    std::sort(lat.begin(), lat.end());
    out["latency"] = lat[lat.size() / 2];
    out["latency_scope"] = "median of the last " + std::to_string(lat.size()) + " requests";
    out["latency_detail"] = "p95 " + std::to_string(lat[std::min(lat.size() - 1, lat.size() * 95 / 100)]) + " ms";
  }
  out["active_model"] = recent.empty() ? json(nullptr) : json(recent.front().model);
  out["active_provider"] = recent.empty() ? json(nullptr) : json(recent.front().provider);

  const std::int64_t cycle_start = local_month_start(now);
  const std::int64_t cycle_end = local_next_month_start(now);
  const Agg cycle = q_.total(mode, source, cycle_start, cycle_end);
  const json settings = in_.settings ? in_.settings(mode) : json::object();
  json budget{{"spend_usd", money(cycle.cost_known)},
              {"spend_known_rows", cycle.known_rows},
              {"spend_unknown_rows", cycle.unknown_rows},
              {"spend_partial", cycle.cost_partial()},
              {"cycle_start", cycle_start},
              {"cycle_end", cycle_end},
              {"cycle_start_date", local_date(cycle_start)},
              {"reset_date", local_date(cycle_end)},
              {"budget_limit", settings_number(settings, "budget_limit")},
              {"warning_limit", settings_number(settings, "warning_limit")},
              {"budget_enforcement_enabled", settings.value("budget_enforcement_enabled", false)}};
  out["tarn_budget_cycle"] = budget;
  out["enforced_scope_spend"] =
      mode == Mode::live && source == Source::api && in_.enforced_scope_spend ? in_.enforced_scope_spend() : json::object();
  const FlightRules rules = read_flight_rules(settings.value("enforced_limits_v1", json::object()));
  const FlightCounters counters =
      mode == Mode::live && in_.flight_counters ? in_.flight_counters() : FlightCounters{};
  out["flight_rules"] = flight_rules_stats(rules, counters);
  out["providers"] = providers;
  out["project_spend"] = project_spend;
  return out;
}

json StatsService::providers(Mode mode, Source source, std::int64_t now) {
  const auto all = q_.groups(mode, source, 0, kFar);
  const auto day = q_.groups(mode, source, local_day_start(now), local_next_day_start(now));
  json out = json::object();
  std::map<std::string, Agg> totals, today;
  std::map<std::string, std::map<std::string, Agg>> models;
  for (const auto& [k, a] : all) {
    totals[std::get<0>(k)].add(a);
    models[std::get<0>(k)][std::get<1>(k)].add(a);
  }
  for (const auto& [k, a] : day) today[std::get<0>(k)].add(a);
  for (const auto& [p, a] : totals) {
    json e = provider_entry(a);
    json t = json::object();
    put_spend(t, today[p], "cost", "cost_partial", "cost_known_rows", "cost_unknown_rows");
    t["requests"] = today[p].requests;
    e["today"] = t;
    json ms = json::object();
    for (const auto& [m, ma] : models[p]) ms[m] = provider_entry(ma);
    e["models"] = ms;
    out[p] = e;
  }
  return json{{"source", source == Source::frontier ? "frontier" : "live"}, {"mode", to_string(mode)}, {"providers", out}};
}

json StatsService::spending(Mode mode, Source source, std::int64_t now, int days) {
  json rows = json::array();
  std::int64_t start = local_day_start(now);
  std::vector<std::int64_t> starts{start};
  for (int i = 1; i < days; ++i) starts.push_back(local_day_start(starts.back() - 1));
  std::reverse(starts.begin(), starts.end());
  for (const std::int64_t s : starts) {
    const Agg a = q_.total(mode, source, s, local_next_day_start(s));
    json r{{"day", local_date(s)}, {"requests", a.requests}, {"tokens", a.tokens()}};
    put_spend(r, a, "amount", "amount_partial", "amount_known_rows", "amount_unknown_rows");
    rows.push_back(r);
  }
  return json{{"source", source == Source::frontier ? "frontier" : "live"}, {"mode", to_string(mode)}, {"rows", rows}};
}

json StatsService::burn_rate(Mode mode, Source source, std::int64_t now) {
  const auto five = q_.groups(mode, source, now - 5 * kMinute, now + 1);
  const auto hour = q_.groups(mode, source, now - 60 * kMinute, now + 1);
  Agg five_total, hour_total;
  std::map<std::string, Agg> five_p, hour_p;
  for (const auto& [k, a] : five) {
    five_total.add(a);
    five_p[std::get<0>(k)].add(a);
  }
  for (const auto& [k, a] : hour) {
    hour_total.add(a);
    hour_p[std::get<0>(k)].add(a);
  }
  const json settings = in_.settings ? in_.settings(mode) : json::object();
  const Agg cycle = q_.total(mode, source, local_month_start(now), local_next_month_start(now));
  BurnInput in;
  in.budget_enforced = settings.value("budget_enforcement_enabled", false);
  in.budget_limit = settings_number(settings, "budget_limit");
  in.cycle_spend = cycle.cost_known;
  in.spend_per_hour = hour_total.cost_known;
  const BurnPosture posture = burn_posture(in);
  json providers = json::object();
  for (const auto& [p, a] : hour_p) {
    const Agg& f = five_p[p];
    providers[p] = json{{"tokens_per_minute", static_cast<double>(f.tokens()) / 5.0},
                        {"requests_per_minute", static_cast<double>(f.requests) / 5.0},
                        {"spend_per_hour_usd", money(a.cost_known)},
                        {"spend_partial", a.cost_partial()}};
  }
  return json{{"source", source == Source::frontier ? "frontier" : "live"},
              {"mode", to_string(mode)},
              {"total_burn_velocity", static_cast<double>(five_total.tokens()) / 5.0},
              {"velocity_unit", "tokens_per_minute"},
              {"requests_per_minute", static_cast<double>(five_total.requests) / 5.0},
              {"spend_per_hour_usd", money(hour_total.cost_known)},
              {"rate_partial", hour_total.cost_partial()},
              {"hours_to_budget_exhaustion",
               posture.hours_to_exhaustion ? json(*posture.hours_to_exhaustion) : json(nullptr)},
              {"defcon", posture.defcon},
              {"providers", providers}};
}

json StatsService::usage_series(Mode mode, Source source, const std::string& provider, int hours, bool daily,
                                std::int64_t now) {
  // Slots are local clock hours (the last one the current, still running hour) or local days
  // (the last one today), every slot listed even without traffic.
  struct Slot {
    std::int64_t start, end;
  };
  std::vector<Slot> slots;
  if (daily) {
    const int days = std::max(1, (hours + 23) / 24);
    std::int64_t s = local_day_start(now);
    for (int i = 0; i < days; ++i) {
      slots.push_back({s, local_next_day_start(s)});
      s = local_day_start(s - 1);
    }
  } else {
    const std::int64_t h = local_hour_start(now);
    for (int i = 0; i < hours; ++i) slots.push_back({h - i * kHour, h - (i - 1) * kHour});
  }
  std::reverse(slots.begin(), slots.end());
  const std::int64_t end_all = now + 1;
  for (Slot& sl : slots) sl.end = std::min(sl.end, end_all);

  // Where every boundary is a UTC hour (most zones) the hourly buckets add up exactly; in a
  // zone with a half- or quarter-hour offset each slot is read with its ragged edges.
  const bool aligned =
      std::all_of(slots.begin(), slots.end(), [](const Slot& sl) { return sl.start % kHour == 0; });
  std::vector<Agg> sums(slots.size());
  if (aligned) {
    const auto buckets = q_.hourly(mode, source, slots.front().start, end_all, provider);
    std::size_t i = 0;
    for (const auto& [hour, a] : buckets) {
      while (i < slots.size() && hour >= slots[i].end) ++i;
      if (i == slots.size()) break;
      if (hour >= slots[i].start) sums[i].add(a);
    }
  } else {
    for (std::size_t i = 0; i < slots.size(); ++i)
      for (const auto& [k, a] : q_.groups(mode, source, slots[i].start, slots[i].end))
        if (provider.empty() || std::get<0>(k) == provider) sums[i].add(a);
  }

  json points = json::array();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Agg& a = sums[i];
    json p{{"start", slots[i].start},
           {"end", slots[i].end},
           {"start_iso", iso_utc(slots[i].start)},
           {"local", daily ? local_date(slots[i].start) : local_minute(slots[i].start)},
           {"requests", a.requests},
           {"tokens", a.tokens()}};
    if (daily) p["day"] = local_date(slots[i].start);
    put_spend(p, a, "cost", "cost_partial", "cost_known_rows", "cost_unknown_rows");
    points.push_back(p);
  }
  return json{{"source", source == Source::frontier ? "frontier" : "live"},
              {"mode", to_string(mode)},
              {"provider", provider.empty() ? json(nullptr) : json(provider)},
              {"bucket", daily ? "day" : "hour"},
              {"hours", hours},
              {"points", points}};
}

json StatsService::replay(Mode mode, int count) {
  json entries = json::array();
  for (const auto& r : q_.recent(mode, true, Source::api, count)) entries.push_back(row_json(r));
  return json{{"mode", to_string(mode)}, {"entries", entries}};
}

}  // namespace tarn::backend
