#pragma once
// The chat pages the browser extension reports, per mode: which one is monitored, how fresh it
// is, whether the user pinned it, and what its context pressure evidence says. Pure: the caller
// passes the time, so the rules are tested without waiting.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarn::backend::monitor {

// A page whose last report is older than this is stale; the doctor uses the same bound.
inline constexpr std::int64_t kPageFreshMs = 90'000;
// The extension sends a heartbeat every 15 s from a visible chat tab (30 s from a hidden one,
// which the browser may slow further); a link silent for three visible beats is no longer current.
inline constexpr std::int64_t kHeartbeatCurrentMs = 45'000;
inline constexpr std::size_t kMaxPages = 64;
// Two candidates closer than this are shown as ambiguous rather than picked silently.
inline constexpr double kAmbiguousMargin = 0.05;

struct PageReport {
  std::string page_id;
  std::string provider;
  std::string url;
  std::string title;
  std::string conversation_id;
  std::string project_id;
  std::string project_path;
  std::string project_name;
  bool focused = false;
  bool visible = false;
  nlohmann::json context;  // what the page shows about its size; null when nothing was read
};

// Checks and normalises a report as the extension sent it; the error names the field.
struct ParsedReport {
  std::optional<PageReport> report;
  std::string error;
};
ParsedReport parse_page_report(const nlohmann::json& body);

bool valid_page_id(const std::string& id);

class PageModel {
 public:
  void report(const PageReport& r, std::int64_t now_ms);
  // A heartbeat for a known page; false when the page is unknown.
  bool heartbeat(const std::string& page_id, bool focused, bool visible, std::int64_t now_ms);
  bool forget(const std::string& page_id);

  // "pin_current": the page must be known and fresh. "unpin": always succeeds.
  enum class PinResult { pinned, unpinned, no_eligible_page };
  PinResult pin(const std::string& page_id, std::int64_t now_ms);
  PinResult unpin();

  bool has_reports() const { return last_signal_ms_.has_value(); }
  bool page_fresh(const std::string& page_id, std::int64_t now_ms) const;
  const PageReport* page(const std::string& page_id) const;

  // The "monitored_page" record; null before any report.
  nlohmann::json monitored_page(std::int64_t now_ms) const;
  // The "frontier" record: link state, the selected page's pressure and the diagnostics.
  nlohmann::json frontier(std::int64_t now_ms, bool recording_enabled) const;

 private:
  struct Entry {
    PageReport report;
    std::int64_t first_seen_ms = 0;
    std::int64_t updated_ms = 0;
  };
  struct Selection {
    const Entry* page = nullptr;
    std::string state;  // SELECTED, AMBIGUOUS, STALE, PINNED_STALE
    double score = 0;
    std::optional<double> runner_up;
  };
  Selection select(std::int64_t now_ms) const;
  double score(const Entry& e, std::int64_t now_ms) const;
  nlohmann::json context_pressure(const Selection& s, std::int64_t now_ms) const;

  std::map<std::string, Entry> pages_;
  std::optional<std::string> pinned_;
  std::optional<std::int64_t> last_signal_ms_;
  std::string last_provider_;
};

}  // namespace tarn::backend::monitor
