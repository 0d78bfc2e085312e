#include "provider_limits/planner.hpp"

#include "provider_limits/policy.hpp"

namespace tarn::provider_limits {
namespace {

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void copy_or_remove(json::Value& target, const json::Value& source, const char* key) {
  if (const json::Value* v = member(source, key)) target[key] = *v;
  else target.erase(key);
}

// Rebuilds target[key] so that it has exactly the keys of source_map, restoring each record that
// both have as objects and copying the rest from the source.
void restore_map(json::Value& target, const char* key, const json::Value& source_map) {
  json::Value merged = json::Object{};
  const json::Value* existing = member(target, key);
  if (existing && existing->is_object()) merged = *existing;
  for (auto it = merged.begin(); it != merged.end();) {
    if (source_map.contains(it.key())) ++it;
    else it = merged.erase(it);
  }
  for (const auto& [name, record] : source_map.get_ref<const json::Object&>()) {
    auto found = merged.find(name);
    if (found != merged.end() && found->is_object()) restore_record(*found, record);
    else merged[name] = record;
  }
  target[key] = std::move(merged);
}

std::optional<json::Value> merge_stale(const json::Value& current, const json::Value& incoming) {
  if (!incoming.is_object()) return std::nullopt;
  json::Value merged = incoming;
  for (const char* key : kDocumentCopiedKeys) copy_or_remove(merged, current, key);
  const json::Value* projects = member(current, "projects");
  if (projects && projects->is_object()) restore_map(merged, "projects", *projects);
  else merged.erase("projects");
  return merged;
}

}  // namespace

void restore_record(json::Value& target, const json::Value& source) {
  if (!target.is_object()) return;
  for (const char* key : kRecordCopiedKeys) copy_or_remove(target, source, key);
  for (const char* key : {"rpm", "tpm"}) {
    const json::Value* from = member(source, key);
    if (from && from->is_object()) {
      target[key] = *from;
      continue;
    }
    const json::Value* to = member(target, key);
    if (to && to->is_object()) {
      if (from) target[key] = *from;
      else target.erase(key);
    }
  }
  const json::Value* providers = member(source, "providers");
  if (!providers || !providers->is_object()) {
    target.erase("providers");
    return;
  }
  restore_map(target, "providers", *providers);
}

SavePlan plan_save(const json::Value& current, const json::Value& incoming,
                   const std::optional<std::string>& base_revision) {
  const std::string rc = policy_revision(current);
  const std::string ri = policy_revision(incoming);
  if (ri == rc) return WritePlan{incoming};
  if (!base_revision) return RefusePlan{kConflictMessage};
  if (*base_revision == rc) return ValidatePlan{};
  if (*base_revision == ri) {
    std::optional<json::Value> merged = merge_stale(current, incoming);
    if (merged && json::equal(policy_fields(*merged), policy_fields(current))) return WritePlan{std::move(*merged)};
    return RefusePlan{kConflictMessage};
  }
  return RefusePlan{kConflictMessage};
}

}  // namespace tarn::provider_limits
