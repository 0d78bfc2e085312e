#pragma once
// What the desktop integration needs from the rest of the shell.
#include <functional>
#include <string>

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

  bool is_production() const { return bundle_identifier == production_identifier; }
  void log(const std::string& line) const {
    if (diagnostic) diagnostic(line);
  }
  void err(const std::string& text) const {
    if (write_stderr) write_stderr(text);
  }
};

}  // namespace tarn::desktop
