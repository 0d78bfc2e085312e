#include "provider_limits/validation.hpp"

#include "loopback_http/loopback_client.hpp"
#include "prefs/mode.hpp"
#include "provider_limits/policy.hpp"

namespace tarn::provider_limits {

std::string validation_body(const json::Value& before_policy, const json::Value& next_policy) {
  // Keys in this order; the sorted object happens to give the same order.
  return "{\"before\":" + json::write_compact(before_policy) + ",\"next\":" + json::write_compact(next_policy) + "}";
}

Result<void> send_validation_request(std::uint16_t port, std::string_view mode, std::string_view token,
                                     const json::Value& before_policy, const json::Value& next_policy) {
  loopback_http::Request request{"POST",
                                 "/limits/validate-provider-state",
                                 {{"X-Tarn-Mode", std::string(mode)},
                                  {"X-Tarn-Local-Token", std::string(token)},
                                  {"Content-Type", "application/json"}},
                                 validation_body(before_policy, next_policy),
                                 true};
  const auto reply = loopback_http::exchange(port, request, {kValidationConnectTimeout, kValidationIoTimeout});
  // A connection that failed, broke or timed out is reported as the system said; whatever
  // the backend answered other than 200, a garbled answer included, is a refusal.
  if (!reply.answered() && !reply.malformed) return fail(reply.error);
  if (!json::is_valid_utf8(reply.body)) return fail("stream did not contain valid UTF-8");
  if (reply.status != 200) return fail(kValidationRefused);
  return {};
}

Result<void> validate(std::uint16_t port, std::string_view mode, std::string_view token,
                      const json::Value& current, const json::Value& next) {
  json::Value before = policy_fields(current);
  json::Value after = policy_fields(next);
  if (json::equal(before, after)) return {};
  if (!prefs::is_exact_mode(mode)) return fail(kInvalidSettingsMode);
  return send_validation_request(port, mode, token, before, after);
}

}  // namespace tarn::provider_limits
