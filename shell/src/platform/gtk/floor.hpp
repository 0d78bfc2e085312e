#pragma once
// The measuring floor: the least a WebKitGTK program does to show one page (one window, one
// web view, the asset scheme), timed the same way as the shell.
#include <cstdint>

#include "platform/platform.hpp"

namespace tarn::platform {

struct FloorFigures {
  double window_shown_ms = -1;  // from t0 to the show request
  double first_paint_ms = -1;   // from t0 to the page's first contentful paint
};

// Loads tarn://localhost/index.html from `assets`, waits for its first paint (at most
// `timeout_ms`) and returns. `t0_epoch_ms` is the process start in Unix milliseconds.
Result<FloorFigures> run_webview_floor(const AssetHandler& assets, double t0_epoch_ms, int timeout_ms);

// The page script that waits for the first (contentful) paint and hands its Unix time in
// milliseconds to `reporter`, a script expression taking one number.
std::string paint_probe_script(const std::string& reporter);

}  // namespace tarn::platform
