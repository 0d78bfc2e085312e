#pragma once
// Texts of the scripts the shell runs in pages: the bootstrap scripts registered before every
// page load and the recovery script for a page that never finished booting.
#include <string>
#include <string_view>

namespace tarn::surfaces {

// `text` as a script string literal in double quotes. Backslash and double quote get a
// backslash; tab, CR, LF and NUL become \t \r \n \0; other unprintable characters (controls,
// format characters, line and paragraph separators, combining marks) become \u{h} in lowercase
// hex; everything else is copied. Invalid UTF-8 bytes are written as \u{fffd}.
std::string script_string_literal(std::string_view text);

// " window.__TARN_LOCAL_TOKEN = \"<token>\";" or "" for an empty token.
std::string local_token_suffix(std::string_view token);

std::string main_initialization_script(std::string_view api_base, std::string_view token);
std::string halo_initialization_script(std::string_view api_base, std::string_view token);
std::string ghost_initialization_script(std::string_view api_base, std::string_view token);
std::string cockpit_initialization_script(std::string_view api_base, std::string_view token);
std::string assistant_initialization_script(std::string_view api_base, std::string_view token);

// Reloads the page unless it marked itself booted.
inline constexpr std::string_view kRecoveryScript = "if (!window.__TARN_SURFACE_BOOTED__) { window.location.reload(); }";

}  // namespace tarn::surfaces
