#pragma once
// Type rules for the stored settings fields a save may carry, beyond the limits policy: what
// a later reader can rely on, so a save can never plant a value that breaks an answer. Keys
// the backend does not know are kept (pages of a newer build may write them) but bounded.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarn::backend {

inline constexpr std::size_t kMaxUnknownSettingsKeys = 32;
inline constexpr std::size_t kMaxUnknownSettingsValueBytes = 16 * 1024;
inline constexpr std::size_t kMaxSettingsMapEntries = 10'000;
inline constexpr std::size_t kMaxSettingsTextBytes = 64 * 1024;

bool known_settings_key(const std::string& key);

// Why `value` cannot be stored under the top-level `key`; nullopt when it can.
std::optional<std::string> settings_field_error(const std::string& key, const nlohmann::json& value);

// Why the document after a save holds too many unknown keys; only a save that brings a new
// unknown key in is refused, so one stored before these bounds never blocks later saves.
std::optional<std::string> unknown_settings_keys_error(const nlohmann::json& stored, const nlohmann::json& body);

}  // namespace tarn::backend
