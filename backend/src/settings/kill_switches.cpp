#include "settings/kill_switches.hpp"

#include <array>

namespace tarn::backend {
namespace {

using nlohmann::json;

struct Group {
  const char* key;
  const char* noun;
};
constexpr std::array<Group, 3> kGroups{{{"provider_killswitches", "provider"},
                                        {"model_killswitches", "model"},
                                        {"project_killswitches", "project"}}};

bool engaged(const json& map, const std::string& k) {
  if (!map.is_object() || !map.contains(k)) return false;
  const json& v = map[k];
  return v.is_boolean() ? v.get<bool>() : !v.is_null() && v != 0 && v != "";
}

}  // namespace

KillSwitchMerge merge_kill_switches(const json& stored, const json& body) {
  KillSwitchMerge out;
  out.body = body;
  if (!body.is_object()) return out;
  for (const Group& g : kGroups) {
    if (!body.contains(g.key) || !body[g.key].is_object()) continue;  // the settings checks refuse non-objects
    const json before = stored.is_object() && stored.contains(g.key) && stored[g.key].is_object() ? stored[g.key]
                                                                                                   : json::object();
    json merged = json::object();
    for (const auto& [k, v] : before.items())
      if (engaged(before, k)) merged[k] = true;
    for (const auto& [k, v] : body[g.key].items()) {
      if (k.empty() || k.size() > 200) {
        out.status = 400;
        out.detail = std::string(g.key) + " keys must be 1 to 200 characters";
        return out;
      }
      if (!v.is_boolean() && !v.is_null()) {
        out.status = 400;
        out.detail = std::string(g.key) + "." + k + " must be true or false";
        return out;
      }
      const bool on = v.is_boolean() && v.get<bool>();
      if (on == engaged(before, k)) continue;
      out.scoped_change = true;
      out.feed_lines.push_back(json{{"level", on ? "warning" : "info"},
                                    {"kind", "kill_switch"},
                                    {"message", std::string("Kill switch for ") + g.noun + " " + k +
                                                    (on ? " engaged: its proxied traffic is blocked." : " released.")}});
      if (on) {
        merged[k] = true;
      } else {
        merged.erase(k);
      }
    }
    out.body[g.key] = std::move(merged);
  }
  return out;
}

}  // namespace tarn::backend
