#include "desktop/assembly.hpp"

#include <cstdio>

#include "desktop/desktop_commands.hpp"
#include "surfaces/surface_commands.hpp"

namespace tarn::desktop {

namespace {

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

surfaces::SurfaceServices surface_services(const AssemblyInputs& in, surfaces::SurfacePrefs* store) {
  core::ApiBaseState* api = in.api_base;
  core::BackgroundMonitoringState* background = in.background;
  return surfaces::SurfaceServices{
      in.platform,
      store,
      [api]() -> Result<std::string> {
        if (api == nullptr) return fail(core::kApiBaseUnavailable);
        return core::stored_api_base(*api);
      },
      in.local_token,
      in.diagnostic,
      write_stderr,
      [background]() -> Result<bool> {
        if (background == nullptr) return false;
        return read_background_monitoring(*background);
      }};
}

}  // namespace

DesktopAssembly::DesktopAssembly(AssemblyInputs in)
    : inputs(std::move(in)),
      prefs_store(inputs.prefs, inputs.diagnostic),
      surfaces(surface_services(inputs, &prefs_store)),
      services{inputs.platform, &surfaces, inputs.diagnostic, write_stderr, inputs.bundle_identifier,
               inputs.production_identifier, inputs.isolated_run} {
  if (inputs.prefs.data_dir) {
    if (auto dir = inputs.prefs.data_dir()) services.chords = load_shortcut_chords(*dir / kShortcutsFile);
  }
}

void DesktopAssembly::register_commands(commands::CommandTable& table) {
  surfaces::register_surface_commands(table, surfaces);
  register_desktop_commands(table, services, *inputs.background);
}

std::unique_ptr<DesktopAssembly> assemble_desktop(AssemblyInputs inputs) {
  return std::make_unique<DesktopAssembly>(std::move(inputs));
}

}  // namespace tarn::desktop
