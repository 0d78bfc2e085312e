#include "collectors/collector_service.hpp"

#include <cmath>

namespace tarn::backend::collectors {
namespace {

using nlohmann::json;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr int kMaxPages = 20;

std::string upstream_detail(const std::string& name, int status, const std::string& error) {
  if (status == 0) return name + " could not be reached: " + error;
  if (status == 401 || status == 403) return name + " refused the admin key (HTTP " + std::to_string(status) + ").";
  if (status == 429) return name + " is rate limiting the usage report (HTTP 429); try again shortly.";
  return name + " answered HTTP " + std::to_string(status) + " to the usage report.";
}

}  // namespace

struct CollectorService::Setup {
  const ProviderApi* api = nullptr;
  std::string base;
  std::string key;
  std::string key_source;
};

CollectorService::CollectorService(CollectorDeps deps) : deps_(std::move(deps)) {}

std::optional<CollectorAnswer> CollectorService::prepare(const std::string& provider, Setup& s) {
  s.api = find_api(provider);
  if (!s.api) {
    return CollectorAnswer{404, json{{"detail", "No organisation usage collector exists for provider " + provider + "."}}};
  }
  const auto base = deps_.env ? deps_.env(s.api->base_env) : std::nullopt;
  s.base = base && !base->empty() ? *base : s.api->default_base;
  if (auto k = deps_.env ? deps_.env(s.api->key_env) : std::nullopt; k && !k->empty()) {
    s.key = *k;
    s.key_source = "environment";
  } else if (auto saved = deps_.saved_key ? deps_.saved_key(provider) : std::nullopt; saved && !saved->empty()) {
    s.key = *saved;
    s.key_source = "saved";
  } else {
    return CollectorAnswer{200, json{{"ok", false},
                                     {"provider", provider},
                                     {"configured", false},
                                     {"detail", std::string("No admin key: set ") + s.api->key_env + " for the backend" +
                                                    (deps_.saved_key ? std::string(", or save an admin key for ") + s.api->name
                                                                     : std::string()) +
                                                    "."}}};
  }
  return std::nullopt;
}

std::optional<std::string> CollectorService::read_report(const Setup& s, Report report, std::int64_t start_ms,
                                                         OrgDays& days, int& status) {
  std::string page;
  for (int i = 0; i < kMaxPages; ++i) {
    const HttpAnswer a = deps_.get(report_url(*s.api, s.base, report, start_ms, page), report_headers(*s.api, s.key));
    status = a.status;
    if (a.status != 200) return upstream_detail(s.api->name, a.status, a.error);
    const PageResult r = read_report_page(*s.api, report, a.body, days);
    if (!r.ok) return r.error;
    if (r.next_page.empty()) return std::nullopt;
    page = r.next_page;
  }
  return std::string(s.api->name) + " kept paging past " + std::to_string(kMaxPages) + " pages; stopped.";
}

CollectorAnswer CollectorService::validate(const std::string& provider, std::int64_t now_ms) {
  std::lock_guard lock(run_mu_);
  Setup s;
  if (auto refused = prepare(provider, s)) return *refused;
  OrgDays days;
  int status = 0;
  const auto err = read_report(s, Report::usage, (now_ms / kDayMs) * kDayMs, days, status);
  json body{{"provider", provider}, {"configured", true}, {"key_source", s.key_source}, {"upstream_status", status}};
  body["ok"] = !err.has_value();
  body["detail"] = err ? *err : std::string(s.api->name) + " accepted the admin key for the usage report.";
  return {200, body};
}

CollectorAnswer CollectorService::sync(const std::string& provider, std::int64_t now_ms) {
  std::lock_guard lock(run_mu_);
  Setup s;
  if (auto refused = prepare(provider, s)) return *refused;
  const std::int64_t start = (now_ms / kDayMs - (deps_.days - 1)) * kDayMs;
  OrgDays days;
  int status = 0;
  if (auto err = read_report(s, Report::usage, start, days, status)) {
    return {200, json{{"ok", false}, {"provider", provider}, {"upstream_status", status}, {"detail", *err}}};
  }
  // Without the cost report the rows keep an unknown cost (a floor), never a zero.
  OrgDays costs;
  int cost_status = 0;
  const auto cost_err = read_report(s, Report::cost, start, costs, cost_status);
  if (!cost_err)
    for (const auto& [k, d] : costs) {
      OrgDay& day = days[k];
      if (!day.start_ms) {
        day.start_ms = d.start_ms;
        day.end_ms = d.end_ms;
      }
      day.cost_usd = d.cost_usd;
    }
  std::vector<UsageRow> rows;
  for (const auto& [k, day] : days) {
    if (day.start_ms > now_ms) continue;
    const Recorded had = deps_.recorded(provider, day.start_ms, day.end_ms);
    for (auto& r : rows_to_add(provider, day, had, now_ms)) rows.push_back(std::move(r));
  }
  double cost = 0;
  bool cost_unknown = false;
  std::int64_t tokens = 0;
  for (const auto& r : rows) {
    if (r.cost_usd) {
      cost += *r.cost_usd;
    } else {
      cost_unknown = true;
    }
    tokens += r.input_tokens + r.output_tokens + r.cached_input_tokens + r.cache_creation_tokens;
  }
  if (!rows.empty() && !deps_.store(rows)) {
    return {200, json{{"ok", false}, {"provider", provider}, {"detail", "The collected rows could not be stored."}}};
  }
  json delta{{"rows_added", rows.size()},
             {"requests_added", rows.size()},
             {"tokens_added", tokens},
             {"cost_added", std::round(cost * 10000.0) / 10000.0},
             {"cost_partial", cost_unknown}};
  json body{{"ok", true},
            {"provider", provider},
            {"key_source", s.key_source},
            {"days_read", days.size()},
            {"window_start", format_utc(start)},
            {"delta", delta}};
  body["cost_report"] = cost_err ? json(*cost_err) : json("read");
  return {200, body};
}

}  // namespace tarn::backend::collectors
