#pragma once
// Web push to the browsers the user subscribed: the payload encrypted for the subscription
// (RFC 8291, "aes128gcm" content coding of RFC 8188) and the request signed with the backend's
// VAPID key (RFC 8292, an ES256 JWT for the push service's origin).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "alerts/channels.hpp"
#include "alerts/transport.hpp"
#include "base/result.hpp"

namespace tarn::backend::alerts {

// The whole aes128gcm body (header, one record) for `ua_public` (65 bytes) and `auth_secret`
// (16 bytes). `as_private` (32 bytes) and `salt` (16 bytes) are fresh random values unless
// given (tests with the published example).
Result<std::string> encrypt_push_payload(const std::string& plaintext, const std::string& ua_public,
                                         const std::string& auth_secret,
                                         std::optional<std::string> as_private = std::nullopt,
                                         std::optional<std::string> salt = std::nullopt);

// "vapid t=<JWT>, k=<public key>" for a push endpoint, valid 12 hours from `now_s`.
// Keys are base64url: the public key as its 65-byte point, the private one as its 32 bytes.
Result<std::string> vapid_authorization(const std::string& endpoint, const std::string& public_key_b64,
                                        const std::string& private_key_b64, const std::string& subject,
                                        std::int64_t now_s);

// The JSON the service worker reads: "title", "message" and "body", "event_key", "severity",
// "event_type".
std::string push_payload(const Message& m);

// One push to one subscription ({"endpoint", "keys": {"p256dh", "auth"}}).
OutboundResult send_web_push(const nlohmann::json& subscription, const Message& m, const SenderEnv& env);

}  // namespace tarn::backend::alerts
