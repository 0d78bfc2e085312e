#pragma once
// The providers' organisation usage and cost reports, as the collectors read them: where they
// are, how a request is signed, and the daily buckets their pages carry. Pure: no I/O.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "collectors/http_get.hpp"

namespace tarn::backend::collectors {

struct ProviderApi {
  const char* provider;      // catalogue key, e.g. "openai"
  const char* name;          // for messages
  const char* key_env;       // the admin key's environment variable
  const char* base_env;      // overrides the base URL (tests, gateways)
  const char* default_base;
};

// nullptr for a provider without an organisation report.
const ProviderApi* find_api(const std::string& provider);

struct ModelUsage {
  std::int64_t requests = 0;  // 0 when the report does not count requests
  std::int64_t input_tokens = 0;  // not counting cached or cache-creation tokens, as the proxy records them
  std::int64_t output_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t cache_creation_tokens = 0;

  std::int64_t tokens() const { return input_tokens + output_tokens + cached_input_tokens + cache_creation_tokens; }
};

// One UTC day of the organisation's traffic.
struct OrgDay {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::map<std::string, ModelUsage> models;
  std::optional<double> cost_usd;  // unknown until a cost page names the day
};

using OrgDays = std::map<std::int64_t, OrgDay>;  // by start

enum class Report { usage, cost };

// The page URL; `page` is the cursor of the previous page ("" for the first).
std::string report_url(const ProviderApi& api, const std::string& base, Report report, std::int64_t start_ms,
                       const std::string& page);
HttpHeaders report_headers(const ProviderApi& api, const std::string& key);

struct PageResult {
  bool ok = false;
  std::string error;      // when not ok
  std::string next_page;  // empty when this was the last page
};

// Adds one page's buckets to `days`.
PageResult read_report_page(const ProviderApi& api, Report report, const std::string& body, OrgDays& days);

// Seconds since the epoch of an RFC 3339 UTC time ("2026-12-20T00:00:00Z"); nullopt when malformed.
std::optional<std::int64_t> parse_utc(const std::string& text);
std::string format_utc(std::int64_t ms);

}  // namespace tarn::backend::collectors
