/*
 * Binds the command names a page can call to the preference operations, with typed arguments taken
 * by name. Handlers that only touch files capture a copy of the directory resolver, and those that
 * also reach windows or events capture a copy of the context. The assistant state is captured by
 * reference instead, so that setting and loading share one snapshot. Load handlers turn records
 * into JSON before answering; save handlers pass on the operation's result as it is.
 */
#include "prefs/commands.hpp"

#include "prefs/app_mode.hpp"
#include "prefs/cockpit.hpp"
#include "prefs/evidence.hpp"
#include "prefs/halo_ghost.hpp"
#include "prefs/records.hpp"

namespace tarn::prefs {
namespace {

using commands::arg;

// Lets one-line load handlers forward an error unchanged or encode the record through the to_json
// overload for its type.
template <typename T>
Result<json::OrderedValue> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  return to_json(*r);
}

}  // namespace

void register_preference_commands(commands::CommandTable& table, PrefsContext ctx, AssistantContextState& assistant) {
  const DataDirResolver dir = ctx.data_dir;
  table.add("load_halo_prefs", [dir] { return as_json(load_halo_prefs_internal(dir)); });
  table.add("save_halo_prefs", [dir](HaloPrefs p) { return save_halo_prefs_internal(dir, p); },
            arg<HaloPrefs>("prefs"));
  table.add("load_ghost_prefs", [dir] { return as_json(load_ghost_prefs_internal(dir)); });
  table.add("save_ghost_prefs", [dir](GhostPrefs p) { return save_ghost_prefs(dir, p); }, arg<GhostPrefs>("prefs"));

  table.add("load_cockpit_prefs", [dir] { return as_json(load_cockpit_prefs_internal(dir)); });
  table.add("save_cockpit_prefs", [ctx](CockpitPrefsPayload p) { return save_cockpit_prefs(ctx, p); },
            arg<CockpitPrefsPayload>("prefs"));
  // A missing document is answered as JSON null, so the page can tell "never saved" from an empty
  // object.
  table.add("load_cockpit_display_prefs", [dir]() -> Result<json::Value> {
    auto r = load_cockpit_display_prefs_internal(dir);
    if (!r) return fail(r.error());
    return r->value_or(json::Value(nullptr));
  });
  // The argument is taken as a map rather than as any JSON value, so that decoding has to produce
  // key and value pairs; they are then moved into the object that the save operation expects.
  table.add(
      "save_cockpit_display_prefs",
      [ctx](std::map<std::string, json::Value> p) {
        json::Object object;
        for (auto& [key, value] : p) object.emplace(key, std::move(value));
        return save_cockpit_display_prefs(ctx, object);
      },
      arg<std::map<std::string, json::Value>>("prefs"));
  table.add("load_cockpit_project_scope", [dir]() -> Result<json::Value> {
    auto r = load_cockpit_project_scope_internal(dir);
    if (!r) return fail(r.error());
    return *r ? json::to_value(to_json(**r)) : json::Value(nullptr);
  });
  table.add("save_cockpit_project_scope", [ctx](CockpitProjectScope s) { return save_cockpit_project_scope(ctx, s); },
            arg<CockpitProjectScope>("scope"));

  table.add("set_app_mode", [ctx](std::string mode) { return set_app_mode(ctx, mode); }, arg<std::string>("mode"));
  table.add("load_ghost_source_evidence", [dir] { return load_ghost_source_evidence(dir); });
  table.add("save_ghost_source_evidence", [dir](json::Value store) { return save_ghost_source_evidence(dir, store); },
            arg<json::Value>("store"));
  // The page supplies only the path. The folders handed to the reader are worked out from the data
  // directory on each call, not once at registration.
  table.add("read_ghost_source_evidence_file",
            [dir](std::string path) { return read_ghost_source_evidence_file(path, ghost_source_evidence_folders(dir)); },
            arg<std::string>("path"));
  // Copied out so that the handler captures just the pointer; it may be null, in which case the
  // snapshot is stored without a broadcast.
  platform::Platform* platform = ctx.platform;
  table.add(
      "set_assistant_context_snapshot",
      [&assistant, platform](json::Value snapshot) {
        return set_assistant_context_snapshot(assistant, platform, snapshot);
      },
      arg<json::Value>("snapshot"));
  table.add("load_assistant_context_snapshot", [&assistant] { return load_assistant_context_snapshot(assistant); });
}

}  // namespace tarn::prefs
