#pragma once
// The assistant as the backend runs it: keys the user saved (else the environment), the backend's own figures
// as context, cloud calls through its own proxy port.
#include <atomic>
#include <memory>
#include <string>

#include "assistant/assistant_service.hpp"
#include "settings/settings_service.hpp"
#include "feed/terminal_feed.hpp"
#include "stats/stats_service.hpp"

namespace tarn::backend::assistant {

struct AssistantSetup {
  StatsService& stats;
  SettingsService& settings;
  TerminalFeed& feed;
  DocumentStore& docs;
  std::string catalogue_path;
  std::string proxy_base;      // empty when the proxy is not running
  std::string capture_secret;
  std::string local_token;     // kept out of every model prompt
  const std::atomic<bool>& stopping;
  SavedThenEnvironmentKeys::Lookup saved_key;  // the app's saved provider keys
};

struct Assistant {
  Assistant(AssistantDeps deps, SavedThenEnvironmentKeys::Lookup saved_key);
  SavedThenEnvironmentKeys keys;  // before the service, which points at it
  AssistantService service;
};

std::unique_ptr<Assistant> make_assistant(const AssistantSetup& setup);

}  // namespace tarn::backend::assistant
