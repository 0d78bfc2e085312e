#include "collectors/org_reports.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn::backend::collectors {
namespace {

using nlohmann::json;

constexpr std::array<ProviderApi, 2> kApis{{
    {"openai", "OpenAI", "TARN_OPENAI_ADMIN_KEY", "TARN_OPENAI_ADMIN_BASE_URL", "https://api.openai.com/v1"},
    {"anthropic", "Anthropic", "TARN_ANTHROPIC_ADMIN_KEY", "TARN_ANTHROPIC_ADMIN_BASE_URL", "https://api.anthropic.com"},
}};

bool is_openai(const ProviderApi& api) { return std::string_view(api.provider) == "openai"; }

std::int64_t int_of(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return 0;
  const json& v = o[key];
  if (v.is_number_integer()) return std::max<std::int64_t>(0, v.get<std::int64_t>());
  if (v.is_number()) return std::max<std::int64_t>(0, static_cast<std::int64_t>(v.get<double>()));
  return 0;
}

std::string query_escape(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

// The bucket's start and end in ms, from unix seconds (the first provider) or RFC 3339 (the second).
std::optional<std::pair<std::int64_t, std::int64_t>> bucket_span(const ProviderApi& api, const json& b) {
  if (is_openai(api)) {
    if (!b.contains("start_time") || !b["start_time"].is_number_integer()) return std::nullopt;
    const std::int64_t s = b["start_time"].get<std::int64_t>();
    const std::int64_t e = b.contains("end_time") && b["end_time"].is_number_integer() ? b["end_time"].get<std::int64_t>()
                                                                                       : s + 86'400;
    return std::pair{s * 1000, e * 1000};
  }
  if (!b.contains("starting_at") || !b["starting_at"].is_string()) return std::nullopt;
  auto s = parse_utc(b["starting_at"].get<std::string>());
  if (!s) return std::nullopt;
  std::optional<std::int64_t> e;
  if (b.contains("ending_at") && b["ending_at"].is_string()) e = parse_utc(b["ending_at"].get<std::string>());
  return std::pair{*s * 1000, (e ? *e : *s + 86'400) * 1000};
}

void add_usage(const ProviderApi& api, const json& r, ModelUsage& u) {
  if (is_openai(api)) {
    const std::int64_t input = int_of(r, "input_tokens");
    const std::int64_t cached = std::min(input, int_of(r, "input_cached_tokens"));
    u.input_tokens += input - cached;
    u.cached_input_tokens += cached;
    u.output_tokens += int_of(r, "output_tokens");
    u.requests += int_of(r, "num_model_requests");
  } else {
    u.input_tokens += int_of(r, "uncached_input_tokens");
    u.cached_input_tokens += int_of(r, "cache_read_input_tokens");
    if (r.contains("cache_creation") && r["cache_creation"].is_object()) {
      for (const auto& [k, v] : r["cache_creation"].items())
        if (v.is_number()) u.cache_creation_tokens += int_of(r["cache_creation"], k.c_str());
    }
    u.output_tokens += int_of(r, "output_tokens");
  }
}

// USD of one cost result; nullopt for another currency or a malformed amount.
std::optional<double> cost_of(const ProviderApi& api, const json& r) {
  if (is_openai(api)) {
    if (!r.contains("amount") || !r["amount"].is_object()) return std::nullopt;
    const json& a = r["amount"];
    if (a.contains("currency") && a["currency"].is_string() && a["currency"] != "usd" && a["currency"] != "USD")
      return std::nullopt;
    if (!a.contains("value") || !a["value"].is_number()) return std::nullopt;
    return a["value"].get<double>();
  }
  // The second report gives a decimal string in cents.
  if (r.contains("currency") && r["currency"].is_string() && r["currency"] != "USD") return std::nullopt;
  if (!r.contains("amount")) return std::nullopt;
  const json& a = r["amount"];
  if (a.is_number()) return a.get<double>() / 100.0;
  if (!a.is_string()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double cents = std::stod(a.get<std::string>(), &used);
    if (used != a.get<std::string>().size()) return std::nullopt;
    return cents / 100.0;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

const ProviderApi* find_api(const std::string& provider) {
  for (const auto& a : kApis)
    if (provider == a.provider) return &a;
  return nullptr;
}

std::string report_url(const ProviderApi& api, const std::string& base, Report report, std::int64_t start_ms,
                       const std::string& page) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (is_openai(api)) {
    url += report == Report::usage ? "/organization/usage/completions?group_by=model&" : "/organization/costs?";
    url += "start_time=" + std::to_string(start_ms / 1000) + "&bucket_width=1d&limit=31";
  } else {
    url += report == Report::usage ? "/v1/organizations/usage_report/messages?group_by%5B%5D=model&"
                                   : "/v1/organizations/cost_report?";
    url += "starting_at=" + query_escape(format_utc(start_ms)) + "&bucket_width=1d&limit=31";
  }
  if (!page.empty()) url += "&page=" + query_escape(page);
  return url;
}

HttpHeaders report_headers(const ProviderApi& api, const std::string& key) {
  if (is_openai(api)) return {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}};
  return {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"Accept", "application/json"}};
}

PageResult read_report_page(const ProviderApi& api, Report report, const std::string& body, OrgDays& days) {
  PageResult out;
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) {
    out.error = std::string(api.name) + " answered without a \"data\" list";
    return out;
  }
  for (const json& b : doc["data"]) {
    if (!b.is_object()) continue;
    const auto span = bucket_span(api, b);
    if (!span) continue;
    OrgDay& day = days[span->first];
    day.start_ms = span->first;
    day.end_ms = span->second;
    if (!b.contains("results") || !b["results"].is_array()) continue;
    for (const json& r : b["results"]) {
      if (!r.is_object()) continue;
      if (report == Report::usage) {
        const std::string model = r.contains("model") && r["model"].is_string() ? r["model"].get<std::string>() : "";
        add_usage(api, r, day.models[model.empty() ? "unattributed" : model]);
      } else if (const auto usd = cost_of(api, r)) {
        day.cost_usd = day.cost_usd.value_or(0.0) + *usd;
      }
    }
    // A cost bucket without results is a day that cost nothing.
    if (report == Report::cost && !day.cost_usd && b["results"].empty()) day.cost_usd = 0.0;
  }
  out.ok = true;
  if (doc.value("has_more", false) && doc.contains("next_page") && doc["next_page"].is_string())
    out.next_page = doc["next_page"].get<std::string>();
  return out;
}

std::optional<std::int64_t> parse_utc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) < 6) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string format_utc(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace tarn::backend::collectors
