#pragma once
// The core's side of the proxy interface: settings snapshots, the row sink, the spend history
// for the proxy's ledger, the feed and the flight-rule counters.
#include <functional>
#include <mutex>

#include "proxy/proxy_host.hpp"
#include "settings/settings_service.hpp"
#include "feed/terminal_feed.hpp"
#include "settings/flight_rules.hpp"
#include "storage/usage_queries.hpp"
#include "storage/usage_store.hpp"

namespace tarn::backend {

// Stores every row and shows each answered request as a terminal line (blocked ones are
// reported by the proxy's own feed entries).
class FeedingSink final : public UsageSink {
 public:
  FeedingSink(UsageStore& store, TerminalFeed& feed) : store_(store), feed_(feed) {}
  bool record(UsageRow row) override;
  std::optional<std::string> why_rows_cannot_be_kept() override { return store_.why_rows_cannot_be_kept(); }

 private:
  UsageStore& store_;
  TerminalFeed& feed_;
};

class CoreProxyHost final : public proxy::ProxyHost {
 public:
  CoreProxyHost(SettingsService& settings, UsageStore& store, UsageQueries& queries, TerminalFeed& feed)
      : settings_(settings), queries_(queries), feed_(feed), sink_(store, feed) {}

  std::shared_ptr<const proxy::ProxySettings> settings() override { return settings_.proxy_settings(); }
  UsageSink& usage_sink() override { return sink_; }
  std::vector<proxy::SpendSample> spend_since(std::int64_t since_ms) override;
  std::int64_t budget_cycle_start_ms(std::int64_t now_ms) override;
  void post_feed(proxy::FeedEntry entry) override;
  void flight_event(proxy::FlightEvent event, std::int64_t time_ms, const std::string& status) override;

  FlightCounters counters();

  // Called for every refusal of the proxy, on the proxy's thread; must not block. Set before
  // the proxy starts.
  std::function<void(const proxy::FeedEntry&)> on_refusal;

 private:
  SettingsService& settings_;
  UsageQueries& queries_;
  TerminalFeed& feed_;
  FeedingSink sink_;
  std::mutex mu_;
  FlightCounters counters_;
};

}  // namespace tarn::backend
