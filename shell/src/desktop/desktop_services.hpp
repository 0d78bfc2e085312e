#pragma once
// What the desktop integration needs from the rest of the shell.
#include <functional>
#include <string>

#include "desktop/shortcut_chords.hpp"
#include "platform/platform.hpp"
#include "surfaces/surfaces.hpp"

namespace tarn::desktop {

struct DesktopServices {
  platform::Platform* platform = nullptr;
  surfaces::Surfaces* surfaces = nullptr;
  std::function<void(const std::string&)> diagnostic;    // one launch-log line
  std::function<void(const std::string&)> write_stderr;  // text written as given
  std::string bundle_identifier;                          // this build's identity
  std::string production_identifier;                      // the identity allowed to register
  // A run-time isolated copy of the shipped program (a test desktop): it keeps its own data and
  // ports but behaves like the shipped program otherwise, shortcuts included.
  bool isolated_run = false;
  ShortcutChords chords = default_shortcut_chords();  // the chords in force

  bool is_production() const { return bundle_identifier == production_identifier; }
  bool registers_shortcuts() const { return is_production() || isolated_run; }
  void log(const std::string& line) const {
    if (diagnostic) diagnostic(line);
  }
  void err(const std::string& text) const {
    if (write_stderr) write_stderr(text);
  }
};

}  // namespace tarn::desktop
