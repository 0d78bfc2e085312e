#pragma once
// The key chords of the eight global shortcuts: the defaults and the user's `shortcuts.json`.
//
// X11 grabs are exclusive, so a chord the shell holds is lost to every other program. The
// defaults therefore use Super+Shift, which no common terminal, editor or browser binds and
// the stock GNOME, KDE Plasma and Xfce key maps leave free with these letters (Ctrl+Shift+C/V
// are a terminal's copy and paste, Ctrl+Shift+P/F/A belong to editors and browsers).
//
// `shortcuts.json` in the app data folder overrides any of them:
//   {"halo": "Ctrl+Alt+H", "ghostTogglePagePin": null}
// A chord is modifiers and one key joined by '+' (Ctrl, Alt, Shift, Super; a letter, a digit
// or F1-F24) with at least one of Ctrl, Alt or Super; null turns the shortcut off. A value
// that is not a chord, an unknown key or a chord given twice keeps that shortcut at its
// default (or off, for the second of a pair) and is reported in `notes`.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/json.hpp"

namespace tarn::desktop {

enum class ShortcutAction : std::size_t {
  MiniCockpit,
  Cockpit,
  Halo,
  Ghost,
  GhostCopyOpenPaste,
  GhostAskCurrentThread,
  GhostTogglePagePin,
  Assistant,
};
inline constexpr std::size_t kShortcutCount = 8;
// The document's keys, in the order of ShortcutAction.
inline constexpr std::array<const char*, kShortcutCount> kShortcutKeys{
    "miniCockpit", "cockpit", "halo", "ghost", "ghostCopyOpenPaste", "ghostAskCurrentThread", "ghostTogglePagePin",
    "assistant"};
inline constexpr const char* kShortcutsFile = "shortcuts.json";

struct ShortcutChords {
  std::array<std::optional<std::string>, kShortcutCount> chords;  // nullopt: off
  std::vector<std::string> notes;
  const std::optional<std::string>& of(ShortcutAction a) const { return chords[static_cast<std::size_t>(a)]; }
};

ShortcutChords default_shortcut_chords();

// " ctrl + alt+h " -> "Ctrl+Alt+H" (modifiers in the order Ctrl, Alt, Super, Shift).
Result<std::string> normalized_chord(std::string_view text);

// The defaults with the document's choices over them.
ShortcutChords shortcut_chords_from(const json::Value& document);

// The chords in force for the data folder: missing file -> defaults; an unreadable or
// malformed file -> defaults with a note saying why.
ShortcutChords load_shortcut_chords(const std::filesystem::path& file);

// {"halo": "Super+Shift+H", "ghostTogglePagePin": null, ...}: what the pages show as hints.
json::Value shortcut_chords_json(const ShortcutChords& chords);

// "Show HALO" + "  (Super+Shift+H)", or the label alone when the shortcut is off.
std::string with_chord_hint(const std::string& label, const std::optional<std::string>& chord);

}  // namespace tarn::desktop
