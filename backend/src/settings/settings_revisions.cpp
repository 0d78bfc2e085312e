#include "settings/settings_revisions.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tarn::backend {
namespace {

using nlohmann::json;

// The maps a save changes member by member: a window names the one member it planned from, so
// a change to another member made meanwhile does not refuse it.
constexpr std::array<std::string_view, 4> kMemberwise = {"provider_killswitches", "model_killswitches",
                                                         "project_killswitches", "background_recording"};

bool is_switch_map(std::string_view key) { return key != "background_recording"; }

std::int64_t revision_of(const json& revisions, const std::string& name) {
  if (!revisions.is_object() || !revisions.contains(name) || !revisions[name].is_number_integer()) return 0;
  return revisions[name].get<std::int64_t>();
}

// What a member means: a switch is engaged or not (a released one is dropped from its map).
json member_state(std::string_view key, const json& map, const std::string& member) {
  const json v = map.is_object() && map.contains(member) ? map[member] : json();
  if (!is_switch_map(key)) return v;
  return v.is_boolean() ? v.get<bool>() : !v.is_null() && v != 0 && v != "";
}

json object_or_empty(const json& doc, std::string_view key) {
  const std::string k(key);
  return doc.is_object() && doc.contains(k) && doc[k].is_object() ? doc[k] : json::object();
}

void bump(json& revisions, const std::string& name) { revisions[name] = revision_of(revisions, name) + 1; }

}  // namespace

std::string member_revision_key(const std::string& key, const std::string& member) { return key + "/" + member; }

std::optional<std::string> stale_revision(const json& revisions, const json& expected) {
  if (!expected.is_object()) return std::nullopt;
  for (const auto& [name, v] : expected.items()) {
    const std::int64_t current = revision_of(revisions, name);
    if (v.is_number_integer() && v.get<std::int64_t>() == current) continue;
    return name.substr(0, 256) + " was changed in another window first (revision " + std::to_string(current) +
           "). Nothing was saved; review the current settings.";
  }
  return std::nullopt;
}

json next_revisions(const json& revisions, const json& before, const json& after) {
  json out = revisions.is_object() ? revisions : json::object();
  for (const auto& [k, v] : after.items()) {
    if (k == "settings_revisions" || k == "limits_revision") continue;
    if (before.contains(k) && before[k] == v) continue;
    bump(out, k);
  }
  for (std::string_view key : kMemberwise) {
    const json was = object_or_empty(before, key);
    const json now = object_or_empty(after, key);
    json members = was;
    members.update(now);
    for (const auto& [member, unused] : members.items())
      if (member_state(key, was, member) != member_state(key, now, member))
        bump(out, member_revision_key(std::string(key), member));
  }
  return out;
}

}  // namespace tarn::backend
