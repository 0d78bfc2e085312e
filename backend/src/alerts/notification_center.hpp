#pragma once
// The backend's outbound alerting: sends through the user's channels, keeps the cooldowns that
// stop the same alert from being sent twice, the per-channel history the Alerts view shows, the
// receipt codes that prove a person saw a test, and the sender secrets. Demo modes never send.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/channels.hpp"
#include "alerts/cooldown_store.hpp"
#include "alerts/push_subscriptions.hpp"
#include "alerts/transport.hpp"
#include "secrets/secret_store.hpp"
#include "storage/document_store.hpp"
#include "storage/usage_row.hpp"

namespace tarn::backend::alerts {

// An answer for a route: HTTP status and body.
struct Reply {
  int status = 200;
  nlohmann::json body;
};

struct CenterDeps {
  std::function<nlohmann::json(Mode)> settings;  // the settings document of a mode
  DocumentStore* docs = nullptr;
  SecretStore* secrets = nullptr;
  // The cooldowns, shared with the desktop's alerts; the center keeps its own when none is given.
  CooldownStore* cooldowns = nullptr;
  SenderEnv env;
  std::function<std::int64_t()> now_ms;
  std::chrono::milliseconds retry_delay{1000};
  // Replaceable for tests of the pure paths; the real ones go through libcurl.
  std::function<OutboundResult(const OutboundRequest&, const TransportOptions&)> http = perform_http;
  std::function<OutboundResult(const MailMessage&, const TransportOptions&)> mail = send_mail;
  // Web push has its own encryption; set by the web push module when available.
  std::function<OutboundResult(const nlohmann::json& subscription, const Message&)> web_push;
};

class NotificationCenter {
 public:
  explicit NotificationCenter(CenterDeps deps);

  Reply dispatch(Mode mode, const nlohmann::json& body);
  // An alert the backend decided, over `channels` (each still has to be enabled, have a
  // destination and take the alert's severity); live mode, master switch on. Answers the
  // deliveries by channel as "/notifications/dispatch" does, each also with its "destination"
  // (never sent to a page: a chat webhook address is itself a secret).
  nlohmann::json send_alert(const Message& m, const std::vector<std::string>& channels, int cooldown_minutes);
  Reply test(Mode mode, const nlohmann::json& body);
  Reply verify_receipt(Mode mode, const nlohmann::json& body);
  nlohmann::json status(Mode mode);

  nlohmann::json secrets_view();
  Reply save_secret(Mode mode, const std::string& key, const nlohmann::json& body);
  Reply clear_secret(Mode mode, const std::string& key);

  Reply detect_telegram_chat_id(Mode mode);
  Reply web_push_subscribe(Mode mode, const nlohmann::json& body);
  Reply web_push_unsubscribe(Mode mode, const nlohmann::json& body);

  // The saved value of a sender secret, else the environment's.
  std::optional<std::string> secret(const std::string& key);

 private:
  struct Attempt {
    std::int64_t ts = 0;
    std::string channel, kind, event_key, event_type, outcome, detail;
    nlohmann::json to_json() const;
  };
  struct Receipt {
    std::string code;
    std::int64_t created_ms = 0;
    int wrong = 0;
  };
  struct Outcome {
    bool accepted = false;
    std::string detail;
  };

  Outcome send(const std::string& channel, const std::string& recipient, const Message& m, const AlertContent& content);
  void record(Attempt a);
  // Sends `m` over the routed channels of `channels`; `listed` are the ones asked for by name,
  // whose skips are reported too.
  nlohmann::json deliver(const Message& m, const std::vector<std::string>& channels, const std::set<std::string>& listed,
                         int cooldown_minutes, const AlertSettings& settings, bool& any_failed);
  std::map<std::string, std::optional<std::string>> saved_secrets();
  nlohmann::json subscriptions();

  CenterDeps d_;
  PushSubscriptions subscriptions_;
  std::mutex mu_;
  std::unique_ptr<CooldownStore> own_cooldowns_;
  CooldownStore* cooldowns_ = nullptr;
  std::set<std::pair<std::string, std::string>> in_flight_;
  std::deque<Attempt> attempts_;
  std::map<std::string, Attempt> last_attempt_, last_sent_, last_failure_, last_cooldown_;
  std::map<std::string, Receipt> receipts_;
  std::map<std::string, std::int64_t> confirmations_, last_test_;
  std::mutex secrets_mu_;
  std::map<std::string, std::optional<std::string>> secret_cache_;
  std::int64_t secret_cache_ms_ = -1;
};

// Six digits, uniformly drawn from the system's random source.
std::string receipt_code();

}  // namespace tarn::backend::alerts
