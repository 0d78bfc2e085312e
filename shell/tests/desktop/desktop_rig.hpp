#pragma once
#include "desktop/desktop_services.hpp"
#include "fake_surface_prefs.hpp"

namespace tarn::desktop::testing {

// Surfaces on the fake platform plus the desktop services around them.
struct DesktopRig : surfaces::testing::SurfaceRig {
  std::vector<std::string> desktop_log;
  std::vector<std::string> desktop_stderr;
  DesktopServices services{&platform, &surfaces,
                           [this](const std::string& l) { desktop_log.push_back(l); },
                           [this](const std::string& l) { desktop_stderr.push_back(l); },
                           "dev.tarnmonitor.desktop", "dev.tarnmonitor.desktop"};
};

}  // namespace tarn::desktop::testing
