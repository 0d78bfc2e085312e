#pragma once
// What the proxy needs from the rest of tarn-backend, and the one object the backend owns to
// run it. The backend core implements ProxyHost; the proxy never touches storage, settings
// or the feed directly, so it can be tested against an in-memory host.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "http/answer_writer.hpp"
#include "proxy/errors.hpp"
#include "storage/usage_row.hpp"


namespace tarn::proxy {

class SharedAdmission;

// The settings the proxy enforces, as one immutable snapshot. The host rebuilds it when the
// settings change and bumps `revision`; the proxy recompiles its policy only when the revision
// moves, so settings() must be cheap (hand out the same shared_ptr until something changes).
struct ProxySettings {
  std::uint64_t revision = 0;

  // The stored "enforced_limits_v1" document as saved (already validated by the settings
  // endpoint), including its "flight_rules" member. null or absent = no scoped limits.
  nlohmann::json enforced_limits_v1;

  bool kill_switch_active = false;                    // "kill_switch_active"
  nlohmann::json provider_killswitches;               // "provider_killswitches" (object or null)
  nlohmann::json model_killswitches;                  // "model_killswitches"
  nlohmann::json project_killswitches;                // "project_killswitches"

  bool budget_enforcement_enabled = false;            // "budget_enforcement_enabled"
  double budget_limit = 0;                            // "budget_limit", USD
  double warning_limit = 0;                           // "warning_limit", USD

  // "background_recording" "api_enabled": when false the proxy still forwards and enforces
  // but records no rows.
  bool api_recording_enabled = true;
};

// A past request used to seed the proxy's in-memory spend ledger at start.
struct SpendSample {
  std::int64_t time_ms = 0;
  std::string provider;
  std::string model;
  std::optional<std::string> project;
  std::optional<double> cost_usd;       // unknown cost stays unknown
  std::int64_t tokens = 0;              // input + output + cached input + cache creation
  // A sample may stand for the rows of a whole hour (older history is read from the hourly
  // totals): how many of them had a known and an unknown cost. Both 0: one row, known when
  // cost_usd is set.
  std::int64_t known_rows = 0;
  std::int64_t unknown_rows = 0;
};

// What a call was refused for, typed where the refusal is decided, so no reader has to take
// it back out of the text.
struct RefusedFor {
  RefusalKind kind = RefusalKind::budget;
  std::string scope;     // the limit's or kill switch's scope: "Global", "Provider openai", ...
  std::string window;    // "cycle" (the Tarn month), "monthly", "daily", "hourly", "minute"; empty for kill switches
  double limit = 0;      // USD, or requests or tokens per minute
  bool reached = false;  // the limit was reached already; else this call would have crossed it
};

// One line of the terminal/system feed ("/terminal/recent", "/stream/terminal").
struct FeedEntry {
  std::int64_t time_ms = 0;
  std::string level;        // "info", "warning", "block"
  std::string kind;         // "proxy_block", "proxy_observe", "proxy_reroute", "proxy_error"
  std::string message;      // human text; never contains a credential
  std::string provider;
  std::string model;
  std::optional<std::string> project;
  std::optional<RefusedFor> refused;  // set on "proxy_block"
};

// A flight-rule outcome; the host keeps the "flight_rules" counters of "/stats" from these.
enum class FlightEvent {
  observed,          // total_observed += 1, last_observed_at = time
  reroute_executed,  // total_reroute_executed += 1, last_reroute_at = time, last_reroute_status
  reroute_failed,    // total_reroute_failed += 1, last_reroute_at = time, last_reroute_status
};

class ProxyHost {
 public:
  virtual ~ProxyHost() = default;

  // Current settings snapshot; called once per proxied request from many threads.
  virtual std::shared_ptr<const ProxySettings> settings() = 0;

  // Queues one row (mode live, source api, capture proxy_request). Must not block.
  virtual backend::UsageSink& usage_sink() = 0;

  // Live, not-blocked rows since `since_ms` (the proxy asks for 30 days and the Tarn month),
  // called once from ProxyService::seed_ledger(), on a thread of its own.
  virtual std::vector<SpendSample> spend_since(std::int64_t since_ms) = 0;

  // Start of the Tarn month that contains `now_ms` (the same cycle "/stats" reports as
  // "tarn_budget_cycle"); the global budget is enforced over [start, now].
  virtual std::int64_t budget_cycle_start_ms(std::int64_t now_ms) = 0;

  // Must not block (queue it).
  virtual void post_feed(FeedEntry entry) = 0;

  // `status` is the text for "last_reroute_status" (e.g. "executed", "failed_no_fallback",
  // "failed_fallback_blocked"); empty for observed.
  virtual void flight_event(FlightEvent event, std::int64_t time_ms, const std::string& status) = 0;
};

struct ProxyConfig {
  // The shared provider and model catalogue (prices, aliases, output ceilings).
  std::filesystem::path catalogue_path;

  // provider key -> upstream base URL ("https://host[:port][/prefix]"); entries replace the
  // public defaults. Filled from TARN_PROXY_UPSTREAM_<PROVIDER> by proxy_config_from_env().
  std::map<std::string, std::string> upstream_overrides;

  // Request header that attributes a request to a project; stripped before forwarding.
  std::string project_header = "X-Tarn-Project";

  // The backend's own callers (the assistant) mark their calls with the header
  // "X-Tarn-Capture: assistant_cloud <secret>"; the secret is made fresh by the backend at each
  // start and never leaves the process, so no outside client can label its traffic. Empty =
  // the header is ignored. The header is dropped before forwarding like every X-Tarn-* header.
  std::string internal_capture_secret;

  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds read_timeout{600000};   // a long generation may pause this long
  std::chrono::milliseconds idle_timeout{60000};    // pooled upstream connections older than this are dropped
  std::size_t max_request_body = 64u << 20;
  std::chrono::milliseconds seed_wait{30000};       // how long a request waits for the spend history

  // Limits shared with other machines are admitted and settled through this (not owned; it
  // must outlive the service). nullptr: the local ledger alone decides.
  SharedAdmission* shared = nullptr;

  // Extra CA bundle for upstream verification (tests point this at their own CA); empty =
  // system store. Verification is never switched off.
  std::filesystem::path ca_bundle;
};

// Defaults plus the environment: TARN_CATALOGUE_PATH (else the build's catalogue/models.json),
// TARN_PROXY_UPSTREAM_<PROVIDER> (upper-case key, e.g. TARN_PROXY_UPSTREAM_OPENAI),
// TARN_PROXY_CA_BUNDLE, TARN_PROXY_PROJECT_HEADER.
ProxyConfig proxy_config_from_env(const std::function<const char*(const char*)>& getenv);

class ProxyService {
 public:
  virtual ~ProxyService() = default;

  // Loads the catalogue and checks the upstream bases (quick); an error text names the file or
  // field at fault. Proxied requests then wait for seed_ledger(), up to ProxyConfig::seed_wait,
  // and are refused unsent after that: no limit is ever checked against a ledger without history.
  virtual Result<void> prepare() = 0;

  // Reads the spend history into the ledger, once, after prepare() succeeded. On a large
  // database this takes seconds, so the backend runs it on its own thread after it has started
  // answering. A history that cannot be read leaves every proxied request refused.
  virtual void seed_ledger() = 0;

  // prepare() and, when it succeeds, seed_ledger().
  Result<void> start() {
    auto r = prepare();
    if (r) seed_ledger();
    return r;
  }

  // Adds every "/proxy/<provider>/..." route, as async routes of the backend's server
  // (RouteTable::add_async): the handlers run on the event loop and never block; upstream calls
  // and relays run there too, without a thread per request or per stream. These routes carry
  // the caller's own provider credentials, never the local token: the server's token check
  // must let them through (Host and Origin checks still apply). The server's payload limit
  // must allow proxy bodies (ProxyConfig::max_request_body).
  using RouteHandler = backend::AsyncHandler;
  using RouteAdder = std::function<void(const std::string& method, const std::string& pattern, RouteHandler)>;
  virtual void register_routes(const RouteAdder& add) = 0;

  // Cancels upstream requests in flight, waits (up to 5 s) for their rows to be queued, stops
  // the pool; later requests fail fast with 502. Call it as soon as the server stops
  // accepting, from a thread that is not one of the server's loop threads (e.g. the signal
  // handler thread, right after EventServer::stop()): the calls end on the loop, and a long
  // stream would otherwise hold the shutdown until the provider finishes it. Its kept-alive
  // upstream connections belong to the server's loops: stop() must come before the server
  // is destroyed.
  virtual void stop() = 0;

  // "enforced_scope_spend" for "/stats": spend of each active scope as the proxy counts it
  // (rolling windows; see README), {"<scope label>": {"spend_usd", "known_rows",
  // "unknown_rows", "window", "limit", "provider", "model", "project"}}.
  virtual nlohmann::json enforced_scope_spend() const = 0;
};

// The host must outlive the service.
std::unique_ptr<ProxyService> make_proxy_service(ProxyHost& host, ProxyConfig config);

}  // namespace tarn::proxy
