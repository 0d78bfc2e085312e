#include "assistant/assistant_setup.hpp"
#include "system/clock.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarn::backend::assistant {

using nlohmann::json;

namespace {

bool adc_present() {
  std::error_code ec;
  if (const char* p = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); p && *p) return std::filesystem::is_regular_file(p, ec);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  return std::filesystem::is_regular_file(std::filesystem::path(home) / ".config/gcloud/application_default_credentials.json", ec);
}

}  // namespace

std::unique_ptr<Assistant> make_assistant(const AssistantSetup& s) {
  json catalogue = json::object();
  if (std::ifstream in(s.catalogue_path); in) catalogue = json::parse(in, nullptr, false);
  AssistantDeps d;
  StatsService* stats = &s.stats;
  SettingsService* settings = &s.settings;
  TerminalFeed* feed = &s.feed;
  d.stats = [stats](Mode m) { return stats->stats(m, Source::api, now_ms()); };
  d.burn = [stats](Mode m) { return stats->burn_rate(m, Source::api, now_ms()); };
  d.settings = [settings](Mode m) { return settings->get(m); };
  d.feed = [feed](Mode m) { return feed->recent(m, 40); };
  d.docs = &s.docs;
  d.cloud = CloudRoute{s.proxy_base, s.capture_secret};
  d.models = CloudModels::from_catalogue(catalogue.is_discarded() ? json::object() : catalogue);
  d.adc = adc_present;
  d.secrets = {s.local_token, s.capture_secret};
  d.stopping = &s.stopping;
  return std::make_unique<Assistant>(std::move(d), s.saved_key);
}

namespace {
AssistantDeps with_keys(AssistantDeps d, const ProviderKeys& keys) {
  d.keys = &keys;
  return d;
}
}  // namespace

Assistant::Assistant(AssistantDeps deps, SavedThenEnvironmentKeys::Lookup saved_key)
    : keys(std::move(saved_key), [](const char* k) { return std::getenv(k); }), service(with_keys(std::move(deps), keys)) {}

}  // namespace tarn::backend::assistant
