// tarn-monitor-desktop: the single-instance guard, then the desktop itself.
//
// A second start must end within a few tens of milliseconds, but merely loading the toolkit and
// web engine libraries takes about a hundred. So this small program takes the guard first; a
// second instance hands over its focus request and exits here, and the first replaces itself
// (same process id, the listener kept open) with tarn-monitor-desktop-gtk beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/sentinel.hpp"
#include "config/build_info.hpp"
#include "core/identity.hpp"

int main(int argc, char** argv) {
  auto identifier = tarn::core::effective_identifier(tarn::build_info::kBundleIdentifier,
                                                     std::getenv(tarn::core::kIsolatedIdentityVariable));
  if (!identifier) {
    std::fprintf(stderr, "tarn-monitor-desktop: %s\n", identifier.error().c_str());
    return 2;
  }
  tarn::app::GuardBind guard = tarn::app::bind_instance_guard(*identifier);
  if (!guard.listener.valid()) return tarn::app::guard_exit_status(guard, *identifier);
  tarn::core::UniqueFd* sentinel = &guard.listener;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string desktop = (self.parent_path() / "tarn-monitor-desktop-gtk").string();
  int fd = sentinel->release();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  std::string fd_text = std::to_string(fd);
  // The caller's own arguments follow unchanged.
  std::vector<char*> args = {desktop.data(), const_cast<char*>("--sentinel-fd"), fd_text.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(desktop.c_str(), args.data());
  std::fprintf(stderr, "error while building Tarn desktop shell: %s: %s\n", desktop.c_str(), std::strerror(errno));
  return 1;
}
