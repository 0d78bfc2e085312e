#include "intelligence/runway.hpp"

#include <algorithm>
#include <cmath>

#include "stats/cycle.hpp"

namespace tarn::backend::intelligence {

using nlohmann::json;

namespace {

double round_to(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

std::string iso(std::int64_t ms) { return iso_utc(ms); }

json hours_json(const std::optional<double>& h) { return h ? json(round_to(*h, 2)) : json(nullptr); }

}  // namespace

const char* tier_of(int score) { return score >= 72 ? "HIGH" : score >= 48 ? "MEDIUM" : "LOW"; }

json Plan::to_json() const {
  return json{{"configured", configured},
              {"credit_usd", credit_usd ? json(*credit_usd) : json(nullptr)},
              {"credit_label", credit_label},
              {"plan_type", plan_type.empty() ? json(nullptr) : json(plan_type)},
              {"reset_date", reset_date.empty() ? json(nullptr) : json(reset_date)},
              {"source", source.empty() ? json(nullptr) : json(source)}};
}

json forecast_source(const SourceInput& in, const Plan& plan, bool demo, std::int64_t now_ms,
                     std::optional<std::int64_t> reset_ms) {
  const double tph[3] = {in.tokens_5m * 12.0, in.tokens_24h / 24.0, in.tokens_7d / 168.0};
  const double cost_per_token = in.total_tokens > 0 && in.total_cost > 0 ? in.total_cost / static_cast<double>(in.total_tokens) : 0;
  const double usd[3] = {tph[0] * cost_per_token, tph[1] * cost_per_token, tph[2] * cost_per_token};
  const int weights[3] = {3, 2, 1};
  double wsum = 0, wtotal = 0, current = 0, conservative = 0;
  std::vector<double> positive;
  for (int i = 0; i < 3; ++i) {
    if (usd[i] <= 0) continue;
    wsum += usd[i] * weights[i];
    wtotal += weights[i];
    if (current == 0) current = usd[i];
    conservative = std::max(conservative, usd[i]);
    positive.push_back(usd[i]);
  }
  const double weighted = wtotal > 0 ? wsum / wtotal : 0;

  // Freshness of the last activity.
  std::string fstatus = "none";
  double fscore = 0.1;
  json age = nullptr;
  if (in.last_activity_ms) {
    const double minutes = static_cast<double>(now_ms - *in.last_activity_ms) / 60000.0;
    age = round_to(std::max(0.0, minutes), 1);
    if (minutes <= 5) fstatus = "live", fscore = 1;
    else if (minutes <= 60) fstatus = "recent", fscore = 0.7;
    else if (minutes <= 1440) fstatus = "stale", fscore = 0.4;
    else fstatus = "cold", fscore = 0.1;
  }

  double cv = 0;
  if (positive.size() >= 2) {
    double mean = 0;
    for (double v : positive) mean += v;
    mean /= static_cast<double>(positive.size());
    double var = 0;
    for (double v : positive) var += (v - mean) * (v - mean);
    var /= static_cast<double>(positive.size());
    cv = mean > 0 ? std::sqrt(var) / mean : 0;
  }
  const double vscore = cv < 0.15 ? 1 : cv < 0.3 ? 0.7 : cv < 0.5 ? 0.4 : 0.2;
  const int samples = static_cast<int>(positive.size());
  const double sscore = samples == 3 ? 1 : samples == 2 ? 0.6 : samples == 1 ? 0.3 : 0;
  const bool has_credit = plan.credit_usd.has_value() && plan.configured;
  const double completeness = has_credit && !plan.reset_date.empty() ? 1 : has_credit ? 0.5 : 0.1;
  const int score = std::clamp(static_cast<int>(std::lround(fscore * 30 + vscore * 25 + sscore * 25 + completeness * 20)), 0, 100);

  std::optional<double> remaining;
  if (has_credit && !in.cost_incomplete) remaining = round_to(*plan.credit_usd - in.total_cost, 4);

  std::string status;
  const bool free_tier = plan.plan_type == "free-tier" && !(has_credit && *plan.credit_usd > 0);
  if (free_tier) status = "unlimited_free_tier";
  else if (!has_credit) status = "configure_plan";
  else if (in.cost_incomplete) status = "cost_incomplete";
  else if (*remaining <= 0) status = "exhausted";
  else if (samples == 0) status = "no_recent_activity";
  else status = "active";

  std::optional<double> cap;
  if (reset_ms && *reset_ms > now_ms) cap = static_cast<double>(*reset_ms - now_ms) / 3'600'000.0;
  auto hours = [&](double rate) -> std::optional<double> {
    if (free_tier || !remaining) return std::nullopt;
    if (*remaining <= 0) return 0.0;
    if (rate <= 0) return std::nullopt;
    double h = *remaining / rate;
    if (cap) h = std::min(h, *cap);
    return h;
  };
  const auto likely = hours(weighted), pace_h = hours(current), cons = hours(conservative);
  auto date = [&](const std::optional<double>& h) {
    return h ? json(iso(now_ms + static_cast<std::int64_t>(*h * 3'600'000.0))) : json(nullptr);
  };

  std::string direction = "insufficient_data";
  json ratio = nullptr;
  if (tph[1] > 0 && tph[2] > 0) {
    const double r = tph[1] / tph[2];
    ratio = round_to(r, 4);
    direction = r > 1.15 ? "accelerating" : r < 0.85 ? "decelerating" : "steady";
  }

  std::vector<std::string> parts;
  if (demo) parts.emplace_back("demo-mode telemetry");
  parts.emplace_back(fstatus == "live" ? "fresh telemetry" : fstatus == "recent" ? "recent telemetry" : "stale telemetry");
  parts.emplace_back(cv < 0.15 ? "stable burn" : cv < 0.3 ? "moderate volatility" : "volatile burn");
  parts.emplace_back(samples == 3 ? "good rate coverage" : samples == 2 ? "partial rate coverage"
                     : samples == 1 ? "single-window estimate" : "no recent burn samples");
  parts.emplace_back(has_credit && !plan.reset_date.empty() ? "plan + reset configured" : has_credit ? "plan configured" : "plan missing");
  std::string explanation;
  for (const auto& p : parts) explanation += (explanation.empty() ? "" : " \xC2\xB7 ") + p;

  json models = json::array();
  for (const auto& m : in.top_models)
    models.push_back(json{{"model", m.model}, {"tokens", m.tokens}, {"cost", round_to(m.cost, 6)}, {"requests", m.requests}});

  return json{
      {"provider", in.provider},
      {"source", in.source},
      {"provenance", in.provenance},
      {"total_tokens", in.total_tokens},
      {"total_cost", round_to(in.total_cost, 6)},
      {"cost_incomplete", in.cost_incomplete},
      {"requests", in.requests},
      {"remaining_usd", remaining ? json(*remaining) : json(nullptr)},
      {"last_activity", in.last_activity_ms ? json(iso(*in.last_activity_ms)) : json(nullptr)},
      {"freshness", {{"timestamp", in.last_activity_ms ? json(iso(*in.last_activity_ms)) : json(nullptr)},
                     {"status", fstatus}, {"age_minutes", age}, {"score", fscore}}},
      {"burn_rate_tokens_per_hour", {{"5min", round_to(tph[0], 4)}, {"24h", round_to(tph[1], 4)}, {"7d", round_to(tph[2], 4)}}},
      {"depletion_rate_usd_per_hour",
       {{"5min", round_to(usd[0], 6)}, {"24h", round_to(usd[1], 6)}, {"7d", round_to(usd[2], 6)}, {"weighted", round_to(weighted, 6)}}},
      {"pace", {{"direction", direction}, {"ratio_24h_vs_7d", ratio}}},
      {"runway", {{"status", status},
                  {"likely_hours", hours_json(likely)},
                  {"current_pace_hours", hours_json(pace_h)},
                  {"conservative_hours", hours_json(cons)},
                  {"exhaustion_date_likely", date(likely)},
                  {"exhaustion_date_current_pace", date(pace_h)},
                  {"exhaustion_date_conservative", date(cons)}}},
      {"confidence", {{"tier", tier_of(score)},
                      {"score", score},
                      {"factors", {{"data_freshness", fscore}, {"rate_volatility", round_to(cv, 4)},
                                   {"sample_count", samples}, {"plan_completeness", completeness}}},
                      {"explanation", explanation}}},
      {"top_models", models}};
}

json summarise(const std::vector<json>& forecasts) {
  const json* nearest = nullptr;
  double best = 0;
  long score_sum = 0;
  for (const auto& f : forecasts) {
    score_sum += f["confidence"]["score"].get<int>();
    const json& h = f["runway"]["likely_hours"];
    if (h.is_number() && (!nearest || h.get<double>() < best)) {
      nearest = &f;
      best = h.get<double>();
    }
  }
  const json agg = forecasts.empty() ? json(nullptr)
                                     : json(static_cast<int>(std::lround(static_cast<double>(score_sum) / static_cast<double>(forecasts.size()))));
  return json{{"nearest_exhaustion_provider", nearest ? (*nearest)["provider"] : json(nullptr)},
              {"nearest_exhaustion_source", nearest ? (*nearest)["source"] : json(nullptr)},
              {"nearest_exhaustion_hours", nearest ? json(best) : json(nullptr)},
              {"nearest_exhaustion_confidence", nearest ? (*nearest)["confidence"]["tier"] : json(nullptr)},
              {"aggregate_confidence", agg.is_null() ? json(nullptr) : json(tier_of(agg.get<int>()))},
              {"aggregate_confidence_score", agg}};
}

}  // namespace tarn::backend::intelligence
