#pragma once
// Owner of the settings documents (one per mode, so demo edits never touch live settings).
// Updates are serialised: read, check, validate and write form one unit.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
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

// Keeps the members of the settings that are secrets out of tarn.db (secrets/settings_secrets).
class SettingsSealer {
 public:
  virtual ~SettingsSealer() = default;
  // The stored document with its secrets filled back in (those at hand).
  virtual nlohmann::json open(Mode mode, const nlohmann::json& stored) = 0;
  // The document to store for `next`, its secrets kept elsewhere; an error text when a new
  // secret cannot be kept (nothing may then be saved).
  virtual Result<nlohmann::json> seal(Mode mode, const nlohmann::json& next) = 0;
  // True while a stored document still holds a secret in the clear (an older database).
  virtual bool holds_clear(Mode mode) const = 0;
  // Fills in secrets that could not be read when the document was opened, now at hand.
  virtual void refill(Mode mode, nlohmann::json& doc) = 0;
};

class SettingsService {
 public:
  SettingsService(DocumentStore& docs, ModelProviderTable models, PinService& pins, TerminalFeed& feed,
                  SettingsSealer* sealer = nullptr);

  nlohmann::json get(Mode mode);
  HttpOutcome update(Mode mode, const nlohmann::json& body, std::int64_t now_ms);
  // The live settings as the proxy enforces them; the same pointer until they change.
  std::shared_ptr<const proxy::ProxySettings> proxy_settings();

 private:
  void rebuild_proxy_settings();  // mu_ held
  void move_clear_secrets(Mode mode, std::int64_t now_ms);  // mu_ held

  DocumentStore& docs_;
  const ModelProviderTable models_;
  PinService& pins_;
  TerminalFeed& feed_;
  SettingsSealer* sealer_;
  std::mutex mu_;
  nlohmann::json stored_[3];
  // Its own lock: proxied requests read it and must never wait for a save (validation, fsync)
  // that holds mu_.
  mutable std::mutex proxy_mu_;
  std::shared_ptr<const proxy::ProxySettings> proxy_;
  std::uint64_t proxy_revision_ = 0;
};

}  // namespace tarn::backend
