#pragma once
// Owner of the settings documents (one per mode, so demo edits never touch live settings).
// Updates are serialised: read, check, validate and write form one unit.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "proxy/proxy_host.hpp"
#include "security/pin_service.hpp"
#include "feed/terminal_feed.hpp"
#include "settings/model_names.hpp"
#include "storage/document_store.hpp"

namespace tarn::backend {

struct HttpOutcome {
  int status = 200;
  nlohmann::json body;
};

class SettingsService {
 public:
  SettingsService(DocumentStore& docs, ModelProviderTable models, PinService& pins, TerminalFeed& feed);

  nlohmann::json get(Mode mode);
  HttpOutcome update(Mode mode, const nlohmann::json& body, std::int64_t now_ms);
  // The live settings as the proxy enforces them; the same pointer until they change.
  std::shared_ptr<const proxy::ProxySettings> proxy_settings();

 private:
  void rebuild_proxy_settings();  // mu_ held

  DocumentStore& docs_;
  const ModelProviderTable models_;
  PinService& pins_;
  TerminalFeed& feed_;
  std::mutex mu_;
  nlohmann::json stored_[3];
  // Its own lock: proxied requests read it and must never wait for a save (validation, fsync)
  // that holds mu_.
  mutable std::mutex proxy_mu_;
  std::shared_ptr<const proxy::ProxySettings> proxy_;
  std::uint64_t proxy_revision_ = 0;
};

}  // namespace tarn::backend
