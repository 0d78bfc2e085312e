#pragma once
// Asks the local backend whether a policy change may be stored: one HTTP/1.1 request on its own
// connection to 127.0.0.1, approved only by a whole 200 answer.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json.hpp"

namespace tarn::provider_limits {

inline constexpr std::chrono::milliseconds kValidationConnectTimeout{600};
// From the first byte sent to the last byte of the answer.
inline constexpr std::chrono::milliseconds kValidationIoTimeout{3000};

inline constexpr const char* kValidationRefused =
    "Native limit settings were not saved: canonical validation failed or is unavailable. Review the current "
    "limits.";
inline constexpr const char* kInvalidSettingsMode = "Invalid settings mode";

// Compact {"before": ..., "next": ...} of the two policies.
std::string validation_body(const json::Value& before_policy, const json::Value& next_policy);

// Sends the request and judges the answer; an error carries the refusal or the system's text.
Result<void> send_validation_request(std::uint16_t port, std::string_view mode, std::string_view token,
                                     const json::Value& before_policy, const json::Value& next_policy);

// Succeeds without contacting the backend when the two documents have the same policy.
Result<void> validate(std::uint16_t port, std::string_view mode, std::string_view token,
                      const json::Value& current, const json::Value& next);

}  // namespace tarn::provider_limits
