#include "desktop/shortcuts.hpp"

#include <array>
#include <functional>

namespace tarn::desktop {

using surfaces::Surfaces;

namespace {

struct ShortcutRow {
  ShortcutAction action;
  Result<void> (Surfaces::*toggle)();  // null for the Ghost event rows
  const char* ghost_event;
  const char* registered;      // null: no success line
  const char* failed;          // diagnostic prefix
  const char* stderr_prefix;   // null: nothing on stderr
};

const std::array<ShortcutRow, 8> kShortcuts{{
    {ShortcutAction::MiniCockpit, &Surfaces::toggle_mini_cockpit_window, nullptr, "Mini cockpit shortcut registered.",
     "Mini cockpit shortcut registration failed: ", "[tarn-desktop] mini cockpit shortcut registration failed: "},
    {ShortcutAction::Cockpit, &Surfaces::toggle_cockpit_window, nullptr, "Cockpit shortcut registered.",
     "Cockpit shortcut registration failed: ", "[tarn-desktop] cockpit shortcut registration failed: "},
    {ShortcutAction::Halo, &Surfaces::toggle_halo_window, nullptr, "HALO shortcut registered.",
     "HALO shortcut registration failed: ", "[tarn-desktop] halo shortcut registration failed: "},
    {ShortcutAction::Ghost, &Surfaces::toggle_ghost_window, nullptr, "Ghost shortcut registered.",
     "Ghost shortcut registration failed: ", "[tarn-desktop] ghost shortcut registration failed: "},
    {ShortcutAction::GhostCopyOpenPaste, nullptr, "tarn://ghost-copy-open-paste", "Ghost Copy+Open shortcut registered.",
     "Ghost Copy+Open shortcut registration failed: ",
     "[tarn-desktop] ghost copy+open shortcut registration failed: "},
    {ShortcutAction::GhostAskCurrentThread, nullptr, "tarn://ghost-ask-current-thread", "Ghost Ask Current Thread shortcut registered.",
     "Ghost Ask Current Thread shortcut registration failed: ",
     "[tarn-desktop] ghost ask-current-thread shortcut registration failed: "},
    {ShortcutAction::GhostTogglePagePin, nullptr, "tarn://ghost-toggle-page-pin", nullptr, "Ghost Pin shortcut registration failed: ",
     nullptr},
    {ShortcutAction::Assistant, &Surfaces::toggle_assistant_window, nullptr, "Assistant shortcut registered.",
     "Assistant shortcut registration failed: ", "[tarn-desktop] assistant shortcut registration failed: "},
}};

}  // namespace

void register_global_shortcuts(const DesktopServices& services) {
  if (!services.registers_shortcuts()) {
    services.log("global shortcuts disabled for non-production identity " + services.bundle_identifier);
    return;
  }
  for (const auto& note : services.chords.notes) services.log("Shortcut preferences: " + note);
  for (const auto& row : kShortcuts) {
    const auto& chord = services.chords.of(row.action);
    if (!chord) {
      services.log(std::string(kShortcutKeys[static_cast<std::size_t>(row.action)]) + " shortcut is turned off.");
      continue;
    }
    platform::ShortcutHandler handler = [services, &row](platform::ShortcutState state) {
      if (state != platform::ShortcutState::Pressed) return;
      if (row.toggle != nullptr) {
        (void)std::invoke(row.toggle, *services.surfaces);
        return;
      }
      if (!services.platform->find_window("ghost")) return;
      (void)services.platform->emit(row.ghost_event, nullptr);
    };
    auto r = services.platform->register_shortcut(*chord, std::move(handler));
    if (r) {
      if (row.registered != nullptr) services.log(row.registered);
      continue;
    }
    services.log(row.failed + r.error());
    if (row.stderr_prefix != nullptr) services.err(row.stderr_prefix + r.error() + "\n");
  }
}

}  // namespace tarn::desktop
