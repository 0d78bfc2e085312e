#pragma once
// The alert addresses that are secrets: whoever knows a Slack, Discord or webhook address can
// post to it, so the address is the credential. They are kept in the Secret Service like the
// other secrets, never in tarn.db: the stored settings document holds "" in their place and,
// under "sealed_addresses", the fingerprint of each value the keyring keeps (key
// "settings.<mode>:<JSON pointer>").
//
// Without a Secret Service a new or changed address is refused (nothing is saved); an address
// an older database still holds in the clear keeps working where it is until a start with a
// Secret Service moves it; an address the keyring holds but cannot give right now stays there
// (its marker is kept) and is asked for again later.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "secrets/secret_store.hpp"
#include "settings/settings_service.hpp"

namespace tarn::backend {

// JSON pointers into a settings document.
extern const char* const kSecretAddressPaths[6];

class SettingsSecrets final : public SettingsSealer {
 public:
  explicit SettingsSecrets(SecretStore& store, std::chrono::seconds retry_every = std::chrono::seconds(30))
      : store_(store), retry_every_(retry_every) {}

  nlohmann::json open(Mode mode, const nlohmann::json& stored) override;
  Result<nlohmann::json> seal(Mode mode, const nlohmann::json& next) override;
  bool holds_clear(Mode mode) const override;
  void refill(Mode mode, nlohmann::json& doc) override;

 private:
  struct Kept {
    std::string fingerprint;
    bool at_hand = true;  // the value is in the document the backend works with
    bool clear = false;   // still stored in the clear (an older database)
  };
  using State = std::map<std::string, Kept>;  // by path

  State& state(Mode mode) { return state_[static_cast<int>(mode)]; }

  SecretStore& store_;
  const std::chrono::seconds retry_every_;
  mutable std::mutex mu_;
  State state_[3];
  std::chrono::steady_clock::time_point last_retry_[3];
};

}  // namespace tarn::backend
