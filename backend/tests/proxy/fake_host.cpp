#include "fake_host.hpp"

namespace tarn::proxy::testing {

std::shared_ptr<const ProxySettings> FakeHost::settings() {
  ++settings_reads;
  std::lock_guard lock(mu_);
  return settings_;
}
std::vector<SpendSample> FakeHost::spend_since(std::int64_t) { return history; }
void FakeHost::post_feed(FeedEntry entry) {
  std::lock_guard lock(mu_);
  feed_.push_back(std::move(entry));
}
void FakeHost::flight_event(FlightEvent event, std::int64_t, const std::string& status) {
  std::lock_guard lock(mu_);
  flights_.emplace_back(event, status);
}
bool FakeHost::record(backend::UsageRow row) {
  std::lock_guard lock(mu_);
  rows_.push_back(std::move(row));
  return true;
}
std::optional<std::string> FakeHost::why_rows_cannot_be_kept() {
  std::lock_guard lock(mu_);
  return unkept_;
}
void FakeHost::set_rows_unkept(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  unkept_ = std::move(why);
}
void FakeHost::set_settings(ProxySettings s) {
  std::lock_guard lock(mu_);
  s.revision = settings_->revision + 1;
  settings_ = std::make_shared<ProxySettings>(std::move(s));
}
std::vector<backend::UsageRow> FakeHost::rows() {
  std::lock_guard lock(mu_);
  return rows_;
}
std::vector<FeedEntry> FakeHost::feed() {
  std::lock_guard lock(mu_);
  return feed_;
}
std::vector<std::pair<FlightEvent, std::string>> FakeHost::flights() {
  std::lock_guard lock(mu_);
  return flights_;
}

}  // namespace tarn::proxy::testing
