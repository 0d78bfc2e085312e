#pragma once
// One recorded AI request and the sink that stores such rows off the response path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::backend {

// The data world a row belongs to. Demo rows ("showcase", "sandbox") are never counted in live
// figures and live rows are never shown in a demo.
enum class Mode { live, showcase, sandbox };

// Which surface the traffic came from.
enum class Source { api, frontier, assistant };

// How the row was obtained; the runway's provenance is derived from it.
enum class CaptureMethod { proxy_request, polling_admin, assistant_cloud, legacy_unknown };

struct UsageRow {
  std::int64_t id = 0;            // assigned by storage; 0 before the row is stored
  std::int64_t time_ms = 0;       // Unix time in milliseconds (UTC) when the request started
  Mode mode = Mode::live;
  Source source = Source::api;
  CaptureMethod capture = CaptureMethod::proxy_request;
  std::string provider;           // catalogue provider key, e.g. "openai"
  std::string model;              // model id as resolved by the catalogue (raw name when unknown)
  std::optional<std::string> project;  // only when the request was attributed to a project

  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t cache_creation_tokens = 0;

  // Unknown cost stays unknown: it must never be summed as zero. A known cost may still be a
  // floor (cost_partial: some token classes had no price) or an estimate (cost_estimated: the
  // usage was counted locally because the upstream reported none).
  std::optional<double> cost_usd;
  bool cost_partial = false;
  bool cost_estimated = false;

  std::int64_t latency_ms = 0;    // request start to the last byte sent to the client
  int status = 0;                 // HTTP status the client received
  bool blocked = false;           // refused by a limit, kill switch or flight rule
  bool observed = false;          // a limit would have blocked, but the flight rule only observed
  std::string block_reason;       // empty unless blocked or observed
  std::string endpoint;           // request path, e.g. "/proxy/openai/v1/chat/completions"
};

// Where recorded rows go. record() only queues: it never waits for the disk, so the proxy can
// call it on the response path. The storage writes queued rows in batches, one transaction each.
class UsageSink {
 public:
  virtual ~UsageSink() = default;
  // Returns false when the row could not be queued (sink closed or its queue full); the row is
  // then lost and counted by the sink, never silently.
  virtual bool record(UsageRow row) = 0;
  // Why a row recorded now might not survive a crash (the disk is full and the journal's
  // reserve is used up); nullopt while every row is kept. Calls whose spend cannot be kept are
  // refused rather than answered.
  virtual std::optional<std::string> why_rows_cannot_be_kept() { return std::nullopt; }
};

// Text forms used in the database, the JSON answers and the HTTP mode header.
constexpr std::string_view to_string(Mode m) {
  switch (m) {
    case Mode::live: return "live";
    case Mode::showcase: return "showcase";
    case Mode::sandbox: return "sandbox";
  }
  return "live";
}
constexpr std::string_view to_string(Source s) {
  switch (s) {
    case Source::api: return "api";
    case Source::frontier: return "frontier";
    case Source::assistant: return "assistant";
  }
  return "api";
}
constexpr std::string_view to_string(CaptureMethod c) {
  switch (c) {
    case CaptureMethod::proxy_request: return "proxy_request";
    case CaptureMethod::polling_admin: return "polling_admin";
    case CaptureMethod::assistant_cloud: return "assistant_cloud";
    case CaptureMethod::legacy_unknown: return "legacy_unknown";
  }
  return "legacy_unknown";
}

constexpr std::optional<Mode> parse_mode(std::string_view s) {
  if (s == "live") return Mode::live;
  if (s == "showcase") return Mode::showcase;
  if (s == "sandbox") return Mode::sandbox;
  return std::nullopt;
}
constexpr std::optional<Source> parse_source(std::string_view s) {
  if (s == "api") return Source::api;
  if (s == "frontier") return Source::frontier;
  if (s == "assistant") return Source::assistant;
  return std::nullopt;
}
constexpr std::optional<CaptureMethod> parse_capture_method(std::string_view s) {
  if (s == "proxy_request") return CaptureMethod::proxy_request;
  if (s == "polling_admin") return CaptureMethod::polling_admin;
  if (s == "assistant_cloud") return CaptureMethod::assistant_cloud;
  if (s == "legacy_unknown") return CaptureMethod::legacy_unknown;
  return std::nullopt;
}

}  // namespace tarn::backend
