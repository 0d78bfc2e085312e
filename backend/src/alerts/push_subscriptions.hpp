#pragma once
// Web-push subscriptions are secrets: the endpoint is a capability address (whoever has it can
// push to that browser) and the keys encrypt the pushes. The list lives in the Secret Service,
// one item; tarn.db keeps only how many there are and each endpoint's fingerprint. Without a
// Secret Service a new subscription is refused; a list an older database holds in the clear
// keeps working (and may shrink) until a start with a Secret Service moves it there.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "secrets/secret_store.hpp"
#include "storage/document_store.hpp"

namespace tarn::backend::alerts {

class PushSubscriptions {
 public:
  PushSubscriptions(DocumentStore* docs, SecretStore* secrets, std::function<std::int64_t()> now_ms);

  // The subscriptions (an array); empty while the keyring that holds them cannot be read.
  nlohmann::json list();
  // Replaces the list; an error text when it cannot be kept safely (nothing changes then).
  Result<void> replace(const nlohmann::json& list);

 private:
  void load();      // mu_ held
  void write_marker(const nlohmann::json& list);  // mu_ held

  DocumentStore* docs_;
  SecretStore* secrets_;
  std::function<std::int64_t()> now_ms_;
  std::mutex mu_;
  bool loaded_ = false;
  bool clear_ = false;     // still stored in tarn.db in the clear (an older database)
  bool at_hand_ = true;    // false: kept in the keyring, which could not be read yet
  std::chrono::steady_clock::time_point tried_{};
  nlohmann::json list_ = nlohmann::json::array();
};

}  // namespace tarn::backend::alerts
