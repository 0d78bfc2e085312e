// tarn-monitor-desktop: the desktop shell on the GTK platform.
#include <unistd.h>

#include <cstdio>

#include "app/desktop_app.hpp"
#include "config/build_info.hpp"
#include "platform/gtk/gtk_platform.hpp"

int main() {
  tarn::app::AppOptions options;
  options.identifier = std::string(tarn::build_info::kBundleIdentifier);
  options.production_identifier = std::string(tarn::build_info::kProductionIdentifier);
  options.assets = tarn::assets::embedded_assets();
  int status = tarn::app::desktop_main(options, [&] {
    tarn::platform::GtkPlatformOptions gtk;
    gtk.app_name = std::string(tarn::build_info::kProductName);
    gtk.bundle_identifier = options.identifier;
    return tarn::platform::make_gtk_platform(gtk);
  });
  // The startup worker and the sentinel listener end with the process, as the run loop's end
  // means the application is over; flushing the standard streams is all that is left.
  std::fflush(nullptr);
  ::_exit(status);
}
