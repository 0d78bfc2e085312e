#include "provider_limits/policy.hpp"

#include <cstdio>

#include "codec/digest.hpp"

namespace tarn::provider_limits {
namespace {

// Revisions are only ever compared with revisions made by this same shell, so the key just has
// to stay fixed; it is never a secret.
constexpr codec::SipKey kRevisionKey{0x7461726e2d6c696dULL, 0x6974732d72657631ULL};

json::Value project_each(const json::Value& object) {
  json::Value out = json::Object{};
  for (const auto& [key, item] : object.get_ref<const json::Object&>()) out[key] = record_fields(item);
  return out;
}

}  // namespace

json::Value record_fields(const json::Value& record) {
  json::Value out = json::Object{};
  if (!record.is_object()) return out;
  for (const char* key : kRecordCopiedKeys) {
    if (auto it = record.find(key); it != record.end()) out[key] = *it;
  }
  for (const char* key : {"rpm", "tpm"}) {
    if (auto it = record.find(key); it != record.end() && it->is_object()) out[key] = *it;
  }
  if (auto it = record.find("providers"); it != record.end() && it->is_object()) {
    out["providers"] = project_each(*it);
  }
  return out;
}

json::Value policy_fields(const json::Value& document) {
  json::Value out = json::Object{};
  if (!document.is_object()) return out;
  for (const char* key : kDocumentCopiedKeys) {
    if (auto it = document.find(key); it != document.end()) out[key] = *it;
  }
  if (auto it = document.find("projects"); it != document.end() && it->is_object()) {
    out["projects"] = project_each(*it);
  }
  return out;
}

json::Value canonical(const json::Value& value) {
  // Objects are std::map already, so ordering is structural; rebuilding keeps the definition
  // independent of how the value type stores its members.
  if (value.is_object()) {
    json::Value out = json::Object{};
    for (const auto& [key, item] : value.get_ref<const json::Object&>()) out[key] = canonical(item);
    return out;
  }
  if (value.is_array()) {
    json::Value out = json::Array{};
    for (const auto& item : value.get_ref<const json::Array&>()) out.push_back(canonical(item));
    return out;
  }
  return value;
}

std::string policy_revision(const json::Value& document) {
  std::string text = json::write_compact(canonical(policy_fields(document)));
  text.push_back(static_cast<char>(0xFF));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(codec::siphash(1, 3, kRevisionKey, text)));
  return hex;
}

}  // namespace tarn::provider_limits
