#include "collectors/reconcile.hpp"

#include <algorithm>
#include <cmath>

namespace tarn::backend::collectors {
namespace {

std::int64_t excess(std::int64_t reported, std::int64_t recorded) { return std::max<std::int64_t>(0, reported - recorded); }

// Splits `total` by weights, the rounding remainder going to the heaviest share.
std::vector<std::int64_t> split(std::int64_t total, const std::vector<double>& weights) {
  std::vector<std::int64_t> out(weights.size(), 0);
  if (weights.empty() || total <= 0) return out;
  double sum = 0;
  for (double w : weights) sum += w;
  std::int64_t given = 0;
  std::size_t heaviest = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    out[i] = sum > 0 ? static_cast<std::int64_t>(std::floor(static_cast<double>(total) * weights[i] / sum)) : 0;
    given += out[i];
    if (weights[i] > weights[heaviest]) heaviest = i;
  }
  out[heaviest] += total - given;
  return out;
}

}  // namespace

std::vector<UsageRow> rows_to_add(const std::string& provider, const OrgDay& day, const Recorded& recorded,
                                  std::int64_t now_ms) {
  ModelUsage reported;
  std::vector<std::string> models;
  std::vector<double> weights;
  for (const auto& [m, u] : day.models) {
    reported.requests += u.requests;
    reported.input_tokens += u.input_tokens;
    reported.output_tokens += u.output_tokens;
    reported.cached_input_tokens += u.cached_input_tokens;
    reported.cache_creation_tokens += u.cache_creation_tokens;
    if (u.tokens() > 0 || u.requests > 0) {
      models.push_back(m);
      weights.push_back(static_cast<double>(u.tokens() > 0 ? u.tokens() : u.requests));
    }
  }
  const ModelUsage& had = recorded.tokens;
  const std::int64_t in = excess(reported.input_tokens, had.input_tokens);
  const std::int64_t out = excess(reported.output_tokens, had.output_tokens);
  const std::int64_t cached = excess(reported.cached_input_tokens, had.cached_input_tokens);
  const std::int64_t creation = excess(reported.cache_creation_tokens, had.cache_creation_tokens);
  std::optional<double> cost;
  if (day.cost_usd) cost = std::max(0.0, *day.cost_usd - recorded.cost_usd);
  const bool cost_left = cost && *cost >= 0.00005;
  if (in + out + cached + creation == 0 && !cost_left) return {};
  if (models.empty()) {
    models.push_back("unattributed");
    weights.push_back(1);
  }
  const auto ins = split(in, weights), outs = split(out, weights), cacheds = split(cached, weights),
             creations = split(creation, weights);
  double weight_sum = 0;
  for (double w : weights) weight_sum += w;
  std::vector<UsageRow> rows;
  const std::int64_t at = std::max(day.start_ms, std::min(day.start_ms + (day.end_ms - day.start_ms) / 2, now_ms));
  for (std::size_t i = 0; i < models.size(); ++i) {
    UsageRow r;
    r.time_ms = at;
    r.mode = Mode::live;
    r.source = Source::api;
    r.capture = CaptureMethod::polling_admin;
    r.provider = provider;
    r.model = models[i];
    r.input_tokens = ins[i];
    r.output_tokens = outs[i];
    r.cached_input_tokens = cacheds[i];
    r.cache_creation_tokens = creations[i];
    // Unknown cost (no cost report for the day) stays unknown rather than zero.
    if (cost) r.cost_usd = *cost * weights[i] / weight_sum;
    // The day's total is exact; its split over several models is an attribution.
    r.cost_estimated = cost.has_value() && models.size() > 1;
    r.status = 200;
    r.endpoint = "organization usage report";
    if (r.input_tokens + r.output_tokens + r.cached_input_tokens + r.cache_creation_tokens == 0 &&
        (!r.cost_usd || *r.cost_usd < 0.00005) && models.size() > 1)
      continue;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace tarn::backend::collectors
