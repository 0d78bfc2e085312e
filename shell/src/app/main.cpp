// tarn-monitor-desktop-gtk: the desktop shell on the GTK platform. Started by the guard program
// with the bound sentinel ("--sentinel-fd N"); started directly, it binds the sentinel itself.
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/desktop_app.hpp"
#include "backend_supervision/text.hpp"
#include "config/build_info.hpp"
#include "core/identity.hpp"
#include "platform/display_choice.hpp"
#include "platform/gtk/gtk_platform.hpp"

namespace {

// The inherited descriptor when it really is a listening socket.
std::optional<tarn::core::UniqueFd> inherited_sentinel(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--sentinel-fd") != 0) continue;
    auto fd = tarn::backend_supervision::parse_i32(argv[i + 1]);
    int listening = 0;
    socklen_t len = sizeof listening;
    if (!fd || *fd < 3 || ::getsockopt(*fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
      return std::nullopt;
    }
    // The guard cleared close-on-exec only to hand it over; children must not inherit it.
    ::fcntl(*fd, F_SETFD, ::fcntl(*fd, F_GETFD) | FD_CLOEXEC);
    return tarn::core::UniqueFd(*fd);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  tarn::app::AppOptions options;
  auto identifier = tarn::core::effective_identifier(tarn::build_info::kBundleIdentifier,
                                                     std::getenv(tarn::core::kIsolatedIdentityVariable));
  if (!identifier) {
    std::fprintf(stderr, "tarn-monitor-desktop: %s\n", identifier.error().c_str());
    return 2;
  }
  options.identifier = *identifier;
  options.isolated_run = std::getenv(tarn::core::kIsolatedIdentityVariable) != nullptr &&
                         *std::getenv(tarn::core::kIsolatedIdentityVariable) != '\0';
  options.production_identifier = std::string(tarn::build_info::kProductionIdentifier);
  options.assets = tarn::assets::embedded_assets();
  // Before the toolkit starts: on a Wayland session the windows go to XWayland when it is there.
  const auto display = tarn::platform::choose_display([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  });
  if (display.gdk_backend) ::setenv("GDK_BACKEND", display.gdk_backend->c_str(), 1);
  options.display_note = display.note;
  options.wayland_session = display.wayland_session;
  options.end_process_after_loop = true;
  auto make_platform = [&] {
    tarn::platform::GtkPlatformOptions gtk;
    gtk.app_name = std::string(tarn::build_info::kProductName);
    gtk.bundle_identifier = options.identifier;
#ifdef TARN_ALLOW_AUTOMATION
    // Only the test build's variant of this program lets WebKitWebDriver drive its pages.
    gtk.allow_automation = true;
#endif
    return tarn::platform::make_gtk_platform(gtk);
  };
  if (auto sentinel = inherited_sentinel(argc, argv)) {
    return tarn::app::run_first_instance(options, std::move(*sentinel), make_platform);
  }
  return tarn::app::desktop_main(options, make_platform);
}
