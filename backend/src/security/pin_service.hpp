#pragma once
// The device-wide Master PIN: stored as a salted slow hash, wrong entries throttled (the
// lockout survives restarts because it is stored too).
#include <cstdint>
#include <mutex>
#include <string>

#include "security/pin_lockout.hpp"
#include "storage/document_store.hpp"

namespace tarn::backend {

struct PinOutcome {
  int status = 200;  // 200 ok, 400 malformed, 403 wrong, 409 none set, 429 locked, 500 no randomness
  std::string detail;
  std::int64_t locked_seconds = 0;
};

class PinService {
 public:
  explicit PinService(DocumentStore& docs);

  bool pin_set();
  std::int64_t locked_seconds(std::int64_t now_ms);
  // Sets or changes the PIN; `current` is required when one is set.
  PinOutcome set(const std::string& pin, const std::string* current, std::int64_t now_ms);
  PinOutcome verify(const std::string& pin, std::int64_t now_ms);

 private:
  PinOutcome check_locked(const std::string& pin, std::int64_t now_ms);  // mu_ held
  void store_lockout();

  DocumentStore& docs_;
  std::mutex mu_;
  PinLockout lockout_;
};

}  // namespace tarn::backend
