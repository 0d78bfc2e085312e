#pragma once
// Where sender secrets and the user's provider API keys live. Values go to the desktop's Secret
// Service and nowhere else: never into tarn.db, a log or an answer. Without a Secret Service the
// store refuses to save (and says why) rather than keep secrets in a file next to their key.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tarn::backend {

struct StoreState {
  bool available = false;
  std::string detail;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual StoreState state() = 0;
  // nullopt when nothing is saved under the key (or the store is unavailable).
  virtual std::optional<std::string> get(const std::string& key) = 0;
  virtual Result<void> put(const std::string& key, const std::string& value) = 0;
  virtual Result<void> erase(const std::string& key) = 0;
};

// For tests and for builds that must never touch the desktop session.
class MemorySecretStore final : public SecretStore {
 public:
  StoreState state() override { return {true, "In-memory store (tests only)."}; }
  std::optional<std::string> get(const std::string& key) override;
  Result<void> put(const std::string& key, const std::string& value) override;
  Result<void> erase(const std::string& key) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// The Secret Service of the desktop session (libsecret). `service` separates identities: the
// production one and every isolated test identity keep their own items.
std::unique_ptr<SecretStore> make_secret_service_store(std::string service);

// The service name: TARN_NOTIFICATION_KEYCHAIN_SERVICE when set (isolated identities), else
// the production name.
std::string secret_service_name(const std::function<const char*(const char*)>& getenv);

// A one-way short fingerprint of a secret: 12 hex digits of SHA-256 over a fixed domain
// prefix, the key and the value. Shows that a value changed without revealing it.
std::string secret_fingerprint(const std::string& key, const std::string& value);

}  // namespace tarn::backend
