#include "intelligence/runway_routes.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>

#include "intelligence/runway.hpp"
#include "system/clock.hpp"
#include "http/route_json.hpp"
#include "stats/cycle.hpp"
#include "storage/database.hpp"

namespace tarn::backend::intelligence {
namespace {

using nlohmann::json;

constexpr std::int64_t kMinute = 60'000, kHour = 3'600'000, kDay = 86'400'000;

// The newest rows of one provider: their time and how they were captured.
class Recent {
 public:
  explicit Recent(const std::string& path) : db_(path) {}
  struct Info {
    std::optional<std::int64_t> last_ms;
    std::set<std::string> captures;
  };
  Info of(Mode mode, Source source, const std::string& provider) {
    std::lock_guard lock(mu_);
    auto st = db_.prepare(
        "SELECT time_ms, capture FROM usage_rows WHERE mode = ? AND source = ? AND provider = ? ORDER BY time_ms DESC LIMIT 200");
    st.bind(1, std::string(to_string(mode))).bind(2, std::string(to_string(source))).bind(3, provider);
    Info info;
    while (st.step()) {
      if (!info.last_ms) info.last_ms = st.int64(0);
      info.captures.insert(st.text(1));
    }
    return info;
  }

 private:
  std::mutex mu_;
  Database db_;
};

std::string provenance(Mode mode, Source source, const std::set<std::string>& captures) {
  if (mode != Mode::live) return source == Source::frontier ? "demo_frontier" : "demo_api";
  if (source == Source::frontier) return "frontier_estimated";
  if (captures.count("legacy_unknown")) return "api_legacy";
  if (captures.size() > 1) return "api_mixed";
  if (captures.count("polling_admin")) return "api_polling";
  if (captures.count("assistant_cloud")) return "api_assistant";
  if (captures.count("proxy_request")) return "api_proxy";
  return "derived";
}

Plan plan_of(DocumentStore& docs, Mode mode, const std::string& provider) {
  Plan p;
  auto text = docs.get("credits/" + std::string(to_string(mode)) + "/" + provider);
  if (!text) return p;
  const json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return p;
  p.configured = j.value("configured", false);
  if (j.contains("credit_usd") && j["credit_usd"].is_number()) p.credit_usd = j["credit_usd"].get<double>();
  if (j.contains("credit_label") && j["credit_label"].is_string()) p.credit_label = j["credit_label"];
  if (j.contains("plan_type") && j["plan_type"].is_string()) p.plan_type = j["plan_type"];
  if (j.contains("reset_date") && j["reset_date"].is_string()) p.reset_date = j["reset_date"];
  if (j.contains("source") && j["source"].is_string()) p.source = j["source"];
  return p;
}

// Local midnight at the start of a YYYY-MM-DD day.
std::optional<std::int64_t> reset_instant(const std::string& date) {
  static const std::regex re(R"((\d{4})-(\d{2})-(\d{2}))");
  std::smatch m;
  if (!std::regex_match(date, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

std::map<std::string, Agg> by_provider(const std::map<GroupKey, Agg>& groups) {
  std::map<std::string, Agg> out;
  for (const auto& [k, a] : groups) out[std::get<0>(k)].add(a);
  return out;
}

}  // namespace

void add_runway_routes(RouteTable& routes, UsageQueries& queries, DocumentStore& docs, const std::string& db_path) {
  auto recent = std::make_shared<Recent>(db_path);
  routes.get("/intelligence/runway", [&queries, &docs, recent](const Request& req, Response& res) {
    std::vector<Source> sources;
    std::vector<std::string> names;
    for (auto [it, end] = req.params.equal_range("source"); it != end; ++it) {
      const std::string v = it->second;
      const Source s = v == "live" || v == "api" ? Source::api : v == "frontier" ? Source::frontier : Source::assistant;
      if (s == Source::assistant) return reply_error(res, 400, "source must be live (or api) or frontier");
      if (std::find(sources.begin(), sources.end(), s) == sources.end()) {
        sources.push_back(s);
        names.emplace_back(s == Source::api ? "api" : "frontier");
      }
    }
    if (sources.empty()) {
      sources = {Source::api, Source::frontier};
      names = {"api", "frontier"};
    }
    const Mode mode = req.mode;
    const std::int64_t now = now_ms();
    const std::int64_t cycle = local_month_start(now);
    json providers = json::object();
    std::vector<json> forecasts;
    for (Source source : sources) {
      const auto month = queries.groups(mode, source, cycle, now + 1);
      const auto p_month = by_provider(month);
      const auto p5 = by_provider(queries.groups(mode, source, now - 5 * kMinute, now + 1));
      const auto p24 = by_provider(queries.groups(mode, source, now - 24 * kHour, now + 1));
      const auto p7 = by_provider(queries.groups(mode, source, now - 7 * kDay, now + 1));
      std::set<std::string> active;
      for (const auto& [p, _] : p_month) active.insert(p);
      for (const auto& [p, _] : p7) active.insert(p);
      for (const auto& provider : active) {
        const Agg total = p_month.count(provider) ? p_month.at(provider) : Agg{};
        const auto info = recent->of(mode, source, provider);
        SourceInput in;
        in.provider = provider;
        in.source = source == Source::api ? "api" : "frontier";
        in.provenance = provenance(mode, source, info.captures);
        in.total_tokens = total.tokens();
        in.total_cost = total.cost_known;
        in.cost_incomplete = total.unknown_rows > 0;
        in.requests = total.requests;
        in.last_activity_ms = info.last_ms;
        in.tokens_5m = p5.count(provider) ? p5.at(provider).tokens() : 0;
        in.tokens_24h = p24.count(provider) ? p24.at(provider).tokens() : 0;
        in.tokens_7d = p7.count(provider) ? p7.at(provider).tokens() : 0;
        std::map<std::string, ModelTotal> models;
        for (const auto& [k, a] : month) {
          if (std::get<0>(k) != provider) continue;
          ModelTotal& m = models[std::get<1>(k)];
          m.model = std::get<1>(k);
          m.tokens += a.tokens();
          m.cost += a.cost_known;
          m.requests += a.requests;
        }
        std::vector<ModelTotal> sorted;
        for (auto& [_, m] : models) sorted.push_back(m);
        std::sort(sorted.begin(), sorted.end(), [](const ModelTotal& a, const ModelTotal& b) { return a.tokens > b.tokens; });
        if (sorted.size() > 3) sorted.resize(3);
        in.top_models = std::move(sorted);
        // A source without tokens, cost or requests has no forecast.
        if (in.total_tokens == 0 && in.total_cost == 0 && in.requests == 0 && in.tokens_7d == 0) continue;
        const Plan plan = plan_of(docs, mode, provider);
        json f = forecast_source(in, plan, mode != Mode::live, now, plan.reset_date.empty() ? std::nullopt : reset_instant(plan.reset_date));
        if (!providers.contains(provider)) providers[provider] = json{{"plan", plan.to_json()}};
        providers[provider][in.source] = f;
        forecasts.push_back(std::move(f));
      }
    }
    reply(res, 200, json{{"mode", to_string(mode)},
                         {"requested_sources", names},
                         {"cycle_start", cycle},
                         {"providers", providers},
                         {"summary", summarise(forecasts)}});
  });
}

}  // namespace tarn::backend::intelligence
