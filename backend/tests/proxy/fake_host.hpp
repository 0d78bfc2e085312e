#pragma once
// An in-memory backend for the proxy: settings, rows, feed and flight counters.
#include <atomic>
#include <mutex>
#include <vector>

#include "proxy/proxy_host.hpp"

namespace tarn::proxy::testing {

class FakeHost final : public ProxyHost, public backend::UsageSink {
 public:
  std::shared_ptr<const ProxySettings> settings() override;
  backend::UsageSink& usage_sink() override { return *this; }
  std::vector<SpendSample> spend_since(std::int64_t since_ms) override;
  std::int64_t budget_cycle_start_ms(std::int64_t now_ms) override { return now_ms - 86'400'000; }
  void post_feed(FeedEntry entry) override;
  void flight_event(FlightEvent event, std::int64_t time_ms, const std::string& status) override;
  bool record(backend::UsageRow row) override;
  std::optional<std::string> why_rows_cannot_be_kept() override;

  void set_settings(ProxySettings s);
  std::vector<backend::UsageRow> rows();
  std::vector<FeedEntry> feed();
  std::vector<std::pair<FlightEvent, std::string>> flights();
  std::vector<SpendSample> history;
  std::atomic<int> settings_reads{0};  // the proxy reads the settings as each request arrives
  void set_rows_unkept(std::optional<std::string> why);

 private:
  std::mutex mu_;
  std::shared_ptr<const ProxySettings> settings_ = std::make_shared<ProxySettings>();
  std::vector<backend::UsageRow> rows_;
  std::optional<std::string> unkept_;
  std::vector<FeedEntry> feed_;
  std::vector<std::pair<FlightEvent, std::string>> flights_;
};

}  // namespace tarn::proxy::testing
