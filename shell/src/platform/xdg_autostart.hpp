#pragma once
// The per-user login item on an XDG desktop: $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
// The entry is read afresh on every question; nothing is cached.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tarn::platform {

class XdgAutostart {
 public:
  XdgAutostart(std::filesystem::path autostart_dir, std::string identifier, std::string executable,
               std::string app_name);

  std::filesystem::path entry_path() const;
  // The entry exists and is not switched off ("Hidden=true" or "X-GNOME-Autostart-enabled=false").
  Result<bool> is_enabled() const;
  // Writes the entry (through a temporary file and a rename, so a crash leaves the old or the
  // new entry, never half of one).
  Result<void> enable() const;
  // Removes the entry; an absent entry is not an error.
  Result<void> disable() const;

  std::string entry_text() const;
  // An enabled entry whose text is not entry_text() (an older install, a moved program) is
  // written again; true when it was.
  Result<bool> rewrite_if_stale() const;

 private:
  std::filesystem::path dir_;
  std::string identifier_;
  std::string executable_;
  std::string app_name_;
};

// What a login should start: the launcher beside the desktop program ("tarn-monitor-desktop"
// for ".../tarn-monitor-desktop-gtk" when it exists), else the program itself.
std::string autostart_program(const std::string& executable_path);

// The program path as an Exec value: quoted when it holds a reserved character, with '"', '`',
// '$' and '\' escaped inside the quotes and '%' doubled.
std::string desktop_exec_quote(const std::string& program);

}  // namespace tarn::platform
