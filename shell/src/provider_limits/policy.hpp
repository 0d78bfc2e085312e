#pragma once
// Which parts of a provider state document are limit policy, and the short revision text that
// identifies a policy. Pure functions on JSON values.
#include <string>

#include "json/json.hpp"

namespace tarn::provider_limits {

// The eleven record keys copied whole whatever their value, in the order restore_record uses.
inline constexpr const char* kRecordCopiedKeys[] = {
    "limit", "warning", "unlimited", "budget", "rateLimits", "rpmCap",
    "rpmEnabled", "tpmCap", "tpmEnabled", "modelCaps", "limitModels",
};
// Top-level keys copied whole, in the order the merge uses.
inline constexpr const char* kDocumentCopiedKeys[] = {"limitProfiles", "limits", "unlimitedFlags"};

// The policy part of a whole document (a non-object projects to the empty object).
json::Value policy_fields(const json::Value& document);
// The policy part of one project or provider record (a non-object projects to {}).
json::Value record_fields(const json::Value& record);
// Objects with sorted keys and canonical values; arrays keep their order.
json::Value canonical(const json::Value& value);
// 16 lowercase hex digits: SipHash-1-3 of the compact canonical policy text plus 0xFF.
std::string policy_revision(const json::Value& document);

}  // namespace tarn::provider_limits
