#pragma once
// What Claude Code hands its status-line command (JSON on stdin), as posted by the status-line
// script: the plan's 5-hour and 7-day rate-limit windows. Pure; the store is guarded by its owner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn::backend::agents {

inline constexpr std::string_view kStatuslineSourceClass = "claude_statusline_push";
// The texts a push may leave in the usage answer; a longer one refuses the push.
inline constexpr std::size_t kMaxVersionText = 40;
inline constexpr std::size_t kMaxResetText = 64;

struct StatuslinePush {
  std::optional<nlohmann::json> five_hour;  // {"used_percent","window_minutes","resets_at"}
  std::optional<nlohmann::json> seven_day;
  std::string writer;                       // "claude-code <version>" when the push names it
};

// nullopt with `error` set when the body is not a usable push: not a JSON object, nested
// deeper than 64 levels, a "version" over 40 characters, or a "rate_limits" member that is not
// an object or holds a window with a bad percentage or a "resets_at" text over 64 characters.
// A push without "rate_limits" is valid and carries no windows (not every plan reports them).
std::optional<StatuslinePush> parse_statusline_push(std::string_view body, std::string& error);

class StatuslineStore {
 public:
  // Windows the push lacks keep their previous reading; every accepted push is a sighting.
  void accept(const StatuslinePush& push, std::int64_t now_ms, const std::string& shim_version);
  // The "claude_code" entry of the usage answer.
  nlohmann::json entry() const;

 private:
  std::optional<nlohmann::json> five_hour_, seven_day_;
  std::int64_t seen_at_ms_ = 0;
  std::string writer_, shim_version_;
};

}  // namespace tarn::backend::agents
