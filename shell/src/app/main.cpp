// tarn-monitor-desktop: the desktop shell on the GTK platform.
#include "app/desktop_app.hpp"
#include "config/build_info.hpp"
#include "platform/gtk/gtk_platform.hpp"

int main() {
  tarn::app::AppOptions options;
  options.identifier = std::string(tarn::build_info::kBundleIdentifier);
  options.production_identifier = std::string(tarn::build_info::kProductionIdentifier);
  options.assets = tarn::assets::embedded_assets();
  options.end_process_after_loop = true;
  int status = tarn::app::desktop_main(options, [&] {
    tarn::platform::GtkPlatformOptions gtk;
    gtk.app_name = std::string(tarn::build_info::kProductName);
    gtk.bundle_identifier = options.identifier;
    return tarn::platform::make_gtk_platform(gtk);
  });
  return status;  // a second instance, or a platform that could not be made
}
