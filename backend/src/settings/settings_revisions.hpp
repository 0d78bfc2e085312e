#pragma once
// Revisions of the settings: a count of changes per key, and per member for the maps that are
// changed one member at a time (the scoped kill switches, "background_recording"), named
// "<key>/<member>". A save names the revisions its change was planned from, and one planned
// from a state another window has changed since is refused, so no window undoes another's save.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarn::backend {

// The revision name of one member of a member-wise map ("provider_killswitches/openai").
std::string member_revision_key(const std::string& key, const std::string& member);

// The refusal text when one of `expected` ({name: n}) is not the current revision in
// `revisions`; a name never changed is at 0.
std::optional<std::string> stale_revision(const nlohmann::json& revisions, const nlohmann::json& expected);

// `revisions` with every key and member that differs between the documents `before` and
// `after` moved on by one.
nlohmann::json next_revisions(const nlohmann::json& revisions, const nlohmann::json& before,
                              const nlohmann::json& after);

}  // namespace tarn::backend
