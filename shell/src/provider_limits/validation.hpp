#pragma once
// Asks the local backend whether a policy change may be stored: one plain HTTP/1.1 request on
// its own TCP connection to 127.0.0.1, judged only by the status line once the backend closes.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json.hpp"

namespace tarn::provider_limits {

inline constexpr std::chrono::milliseconds kValidationConnectTimeout{600};
inline constexpr std::chrono::milliseconds kValidationIoTimeout{3000};

inline constexpr const char* kValidationRefused =
    "Native limit settings were not saved: canonical validation failed or is unavailable. Review the current "
    "limits.";
inline constexpr const char* kInvalidSettingsMode = "Invalid settings mode";

// The request bytes: head lines ending in CR LF, an empty line, then the body.
std::string validation_request(std::uint16_t port, std::string_view mode, std::string_view token,
                               std::string_view body);
// Compact {"before": ..., "next": ...} of the two policies.
std::string validation_body(const json::Value& before_policy, const json::Value& next_policy);

// True for an answer that starts with an HTTP/1.x 200 status line.
bool response_approves(std::string_view response);

// Sends the request and judges the answer; an error carries the refusal or the system's text.
Result<void> send_validation_request(std::uint16_t port, std::string_view mode, std::string_view token,
                                     const json::Value& before_policy, const json::Value& next_policy);

// Succeeds without contacting the backend when the two documents have the same policy.
Result<void> validate(std::uint16_t port, std::string_view mode, std::string_view token,
                      const json::Value& current, const json::Value& next);

}  // namespace tarn::provider_limits
