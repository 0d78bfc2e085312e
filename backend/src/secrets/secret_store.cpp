#include "secrets/secret_store.hpp"

#include "codec/digest.hpp"

namespace tarn::backend {

std::optional<std::string> MemorySecretStore::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<void> MemorySecretStore::put(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  values_[key] = value;
  return {};
}

Result<void> MemorySecretStore::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  values_.erase(key);
  return {};
}

std::string secret_service_name(const std::function<const char*(const char*)>& getenv) {
  const char* v = getenv("TARN_NOTIFICATION_KEYCHAIN_SERVICE");
  if (v && *v) return v;
  return "tarn-monitor.notifications";
}

std::string secret_fingerprint(const std::string& key, const std::string& value) {
  return codec::sha256_hex("tarn-secret-fingerprint\n" + key + "\n" + value).substr(0, 12);
}

}  // namespace tarn::backend
