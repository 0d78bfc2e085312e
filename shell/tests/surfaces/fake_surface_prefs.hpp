#pragma once
// An in-memory preference store for the surface tests that logs every store and emit.
#include <string>
#include <vector>

#include "platform/fake/fake_platform.hpp"
#include "surfaces/surfaces.hpp"

namespace tarn::surfaces::testing {

class FakeSurfacePrefs final : public SurfacePrefs {
 public:
  HaloWindowPrefs halo;
  std::optional<LogicalPoint> ghost;
  CockpitWindowPrefs cockpit;
  bool load_fails = false;
  bool save_fails = false;
  bool emits_fail = false;
  bool apply_fails = false;
  std::vector<std::string> log;

  Result<HaloWindowPrefs> load_halo() override {
    if (load_fails) return fail("unreadable");
    return halo;
  }
  Result<std::optional<LogicalPoint>> load_ghost_position() override {
    if (load_fails) return fail("unreadable");
    return ghost;
  }
  Result<CockpitWindowPrefs> load_cockpit() override {
    if (load_fails) return fail("unreadable");
    return cockpit;
  }
  Result<void> store_halo_position(LogicalPoint p) override { return store("halo position " + text(p), [&] { halo.position = p; }); }
  Result<void> store_halo_size(LogicalSize s) override {
    return store("halo size " + platform::fake::number_text(s.width) + "x" + platform::fake::number_text(s.height),
                 [&] { halo.size = s; });
  }
  Result<void> store_ghost_position(LogicalPoint p) override { return store("ghost position " + text(p), [&] { ghost = p; }); }
  Result<void> store_cockpit_position(std::optional<LogicalPoint> p) override {
    return store("cockpit position " + (p ? text(*p) : std::string("none")), [&] { cockpit.position = p; });
  }
  Result<void> apply_cockpit_window_preferences(platform::Window& window, bool pinned) override {
    log.push_back(std::string("apply cockpit prefs ") + (pinned ? "pinned" : "unpinned"));
    if (apply_fails) return fail("cannot pin");
    if (auto r = window.set_always_on_top(pinned); !r) return r;
    return window.set_size({760, 430});
  }
  Result<void> emit_cockpit_display_prefs_changed() override {
    log.push_back("emit display prefs");
    if (emits_fail) return fail("unreadable display prefs");
    return {};
  }
  Result<void> emit_cockpit_project_scope_changed() override {
    log.push_back("emit project scope");
    if (emits_fail) return fail("unreadable scope");
    return {};
  }

 private:
  static std::string text(LogicalPoint p) {
    return platform::fake::number_text(p.x) + "," + platform::fake::number_text(p.y);
  }
  template <typename F>
  Result<void> store(std::string line, F apply) {
    log.push_back("store " + line);
    if (save_fails) return fail("disk full");
    apply();
    return {};
  }
};

// The fake platform, the fake store and the surfaces wired together, with the launch-log and
// stderr lines captured.
struct SurfaceRig {
  platform::fake::FakePlatform platform;
  FakeSurfacePrefs prefs;
  std::optional<std::string> api_base = std::string("http://127.0.0.1:8123");
  std::string token;
  Result<bool> background = false;
  std::vector<std::string> diagnostics;
  std::vector<std::string> stderr_lines;
  Surfaces surfaces{SurfaceServices{
      &platform, &prefs,
      [this]() -> Result<std::string> {
        if (!api_base) return fail("Desktop API base is unavailable.");
        return *api_base;
      },
      [this] { return token; }, [this](const std::string& l) { diagnostics.push_back(l); },
      [this](const std::string& l) { stderr_lines.push_back(l); }, [this] { return background; }}};

  // A main window on a 2880 x 1800 monitor at scale 2, with the logs cleared.
  void with_main_window() {
    platform.set_monitors({platform::Monitor{"built-in", {0, 0}, {2880, 1800}, {0, 0}, {2880, 1800}, 2.0}}, 0);
    ASSERT_TRUE(surfaces.create_main_window(*api_base).ok());
    platform.clear_calls();
    diagnostics.clear();
  }
};

}  // namespace tarn::surfaces::testing
