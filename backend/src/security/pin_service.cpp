#include "security/pin_service.hpp"

#include <nlohmann/json.hpp>

#include "security/pin_hash.hpp"

namespace tarn::backend {
namespace {

constexpr const char* kPinKey = "security/pin";
constexpr const char* kLockoutKey = "security/pin_lockout";

std::optional<PinRecord> load_record(DocumentStore& docs) {
  auto text = docs.get(kPinKey);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("salt") || !j.contains("hash") || !j.contains("iterations")) return std::nullopt;
  PinRecord r;
  r.salt_hex = j["salt"].get<std::string>();
  r.hash_hex = j["hash"].get<std::string>();
  r.iterations = j["iterations"].get<std::uint32_t>();
  return r;
}

PinOutcome locked_outcome(std::int64_t seconds) {
  return PinOutcome{429, "Too many incorrect attempts. Try again in " + std::to_string(seconds) + " seconds.", seconds};
}

}  // namespace

PinService::PinService(DocumentStore& docs) : docs_(docs) {
  if (auto text = docs_.get(kLockoutKey)) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object()) {
      lockout_.consecutive_failures = j.value("failures", 0);
      lockout_.locked_until_ms = j.value("locked_until_ms", std::int64_t{0});
    }
  }
}

bool PinService::pin_set() {
  std::lock_guard lock(mu_);
  return load_record(docs_).has_value();
}

std::int64_t PinService::locked_seconds(std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  return backend::locked_seconds(lockout_, now_ms);
}

void PinService::store_lockout() {
  docs_.put(kLockoutKey,
            nlohmann::json{{"failures", lockout_.consecutive_failures}, {"locked_until_ms", lockout_.locked_until_ms}}.dump(),
            0);
}

PinOutcome PinService::check_locked(const std::string& pin, std::int64_t now_ms) {
  if (const auto s = backend::locked_seconds(lockout_, now_ms); s > 0) return locked_outcome(s);
  const auto record = load_record(docs_);
  if (!record) return PinOutcome{409, "No Master PIN is set yet.", 0};
  if (!pin_well_formed(pin) || !pin_matches(*record, pin)) {
    lockout_ = after_failure(lockout_, now_ms);
    store_lockout();
    if (const auto s = backend::locked_seconds(lockout_, now_ms); s > 0) return locked_outcome(s);
    return PinOutcome{403, "Incorrect Master PIN.", 0};
  }
  if (lockout_.consecutive_failures != 0) {
    lockout_ = after_success();
    store_lockout();
  }
  return PinOutcome{};
}

PinOutcome PinService::set(const std::string& pin, const std::string* current, std::int64_t now_ms) {
  if (!pin_well_formed(pin)) return PinOutcome{400, "Master PIN must be exactly 4 digits.", 0};
  std::lock_guard lock(mu_);
  if (load_record(docs_)) {
    if (!current) {
      if (const auto s = backend::locked_seconds(lockout_, now_ms); s > 0) return locked_outcome(s);
      return PinOutcome{403, "Enter the current Master PIN to change it.", 0};
    }
    PinOutcome o = check_locked(*current, now_ms);
    if (o.status != 200) return o;
  }
  const auto record = make_pin_record(pin);
  if (!record) return PinOutcome{500, "The PIN could not be stored: no system randomness.", 0};
  docs_.put(kPinKey,
            nlohmann::json{{"salt", record->salt_hex}, {"hash", record->hash_hex}, {"iterations", record->iterations}}.dump(),
            now_ms);
  return PinOutcome{};
}

PinOutcome PinService::verify(const std::string& pin, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (!pin_well_formed(pin) && load_record(docs_) && backend::locked_seconds(lockout_, now_ms) == 0) {
    return PinOutcome{400, "Master PIN must be exactly 4 digits.", 0};
  }
  return check_locked(pin, now_ms);
}

}  // namespace tarn::backend
