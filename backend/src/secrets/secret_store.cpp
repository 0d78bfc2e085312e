#include "secrets/secret_store.hpp"

#include <openssl/evp.h>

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

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string secret_fingerprint(const std::string& key, const std::string& value) {
  return sha256_hex("tarn-secret-fingerprint\n" + key + "\n" + value).substr(0, 12);
}

}  // namespace tarn::backend
