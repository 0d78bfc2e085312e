// The companions on a display without a compositor (Xvfb under metacity --no-composite): a
// transparent window's clear parts would be drawn black there, so HALO must come as a round
// opaque gauge with the desktop showing around it, not on a black square.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <cairo.h>

#include "proc_helpers.hpp"
#include "tool_output.hpp"
#include "wait.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using gui_testing::eventually;
using gui_testing::output_of;
using gui_testing::read_file;

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A private display of its own, with a window manager that composites nothing, while it lives.
struct BareDisplay {
  Child xvfb, wm;
  std::optional<std::string> previous;

  void start(const fs::path& home) {
    int n = 180;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
    const std::string name = ":" + std::to_string(n);
    xvfb.pid = gui_testing::spawn_logged({"Xvfb", name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {},
                                         home / "xvfb.out");
    ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 30));
    if (const char* d = std::getenv("DISPLAY")) previous = d;
    ::setenv("DISPLAY", name.c_str(), 1);
    wm.pid = gui_testing::spawn_logged({"metacity", "--no-composite"}, {}, home / "wm.out");
    ASSERT_TRUE(eventually([] { return output_of({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; }, 30))
        << read_file(home / "wm.out");
    (void)output_of({"xsetroot", "-solid", "white"});
  }
  ~BareDisplay() {
    if (previous) ::setenv("DISPLAY", previous->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
};

// Luminance of one screen pixel, from the X server's own picture of the screen.
double luminance_at(int x, int y, const fs::path& scratch) {
  const fs::path file = scratch / "pixel.png";
  std::error_code ec;
  fs::remove(file, ec);
  (void)output_of({"import", "-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "+repage",
                   file.string()});
  cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
  double out = -1;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(image);
    uint32_t p = 0;
    std::memcpy(&p, cairo_image_surface_get_data(image), 4);
    const auto lin = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    out = 0.2126 * lin(((p >> 16) & 0xff) / 255.0) + 0.7152 * lin(((p >> 8) & 0xff) / 255.0) +
          0.0722 * lin((p & 0xff) / 255.0);
  }
  cairo_surface_destroy(image);
  return out;
}

TEST(DesktopWithoutCompositor, HaloIsARoundOpaqueGaugeWithTheDesktopAroundIt) {
  char tmpl[] = "/tmp/tarn-bare-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  {
    BareDisplay display;
    ASSERT_NO_FATAL_FAILURE(display.start(home));
    Child preview;
    preview.pid = gui_testing::spawn_logged(
        {TARN_PREVIEW_BINARY, "--app-mode", "showcase", "--show", "halo", "--quit-after-ms", "120000"},
        gui_testing::environment_in(home), home / "preview.out");
    ASSERT_GT(preview.pid, 0);
    // The main window goes out of the way, so the white desktop lies under HALO.
    ASSERT_TRUE(eventually([&] {
      const std::string id = output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tarn-Monitor"});
      if (id.empty()) return false;
      (void)output_of({"xdotool", "windowminimize", id.substr(0, id.find('\n'))});
      return true;
    }, 60)) << read_file(home / "preview.out");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(eventually([&] {
      const std::string ids = output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tarn HALO$"});
      if (ids.empty()) return false;
      const std::string g = output_of({"xdotool", "getwindowgeometry", "--shell", ids.substr(0, ids.find('\n'))});
      return std::sscanf(g.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &w, &h) == 4 && w > 0;
    }, 60));
    // Once the gauge has painted: its middle is the dark disc, its corners the white desktop.
    const bool shaped = eventually([&] {
      return luminance_at(x + w / 2, y + h / 4, home) < 0.05 && luminance_at(x + 3, y + 3, home) > 0.8;
    }, 30);
    EXPECT_TRUE(shaped) << "the disc reads " << luminance_at(x + w / 2, y + h / 4, home) << " and a corner "
                        << luminance_at(x + 3, y + 3, home) << " (0 is black, 1 white)";
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace tarn
