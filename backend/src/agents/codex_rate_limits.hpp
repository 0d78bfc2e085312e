#pragma once
// The rate-limit snapshot that the Codex CLI writes into its session logs (one JSON object per
// line; "token_count" events carry "rate_limits"). Pure parsing, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn::backend::agents {

struct CodexSnapshot {
  std::int64_t captured_at_ms = 0;  // the log line's own time stamp
  nlohmann::json rate_limits;       // the normalised object: "primary", "secondary", ids, plan
};

// An ISO-8601 UTC time ("2026-01-10T14:20:00.123Z" or "+00:00") in milliseconds since the epoch.
std::optional<std::int64_t> parse_iso_ms(std::string_view text);

// The snapshot in one log line, or nullopt for any other line (including malformed ones). A
// window with "resets_in_seconds" but no "resets_at" gets a reset computed from the line's time
// and is marked "reset_projected".
std::optional<CodexSnapshot> parse_codex_line(std::string_view line);

}  // namespace tarn::backend::agents
