// The desktop application on the in-memory platform, as a real process: the single-instance
// guard, the backend supervision and the startup sequence run for real; windows, tray and
// shortcuts are recorded. SIGTERM or SIGINT quits it like the desktop's quit item.
//   tarn_fake_desktop --support DIR --resources DIR --identifier ID
// A startup failure alert is printed as one line "alert: <message>" on standard output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/desktop_app.hpp"
#include "platform/fake/fake_platform.hpp"

int main(int argc, char** argv) {
  std::string support, resources, identifier;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--support") support = argv[i + 1];
    if (key == "--resources") resources = argv[i + 1];
    if (key == "--identifier") identifier = argv[i + 1];
  }
  if (support.empty() || resources.empty() || identifier.empty()) {
    std::fprintf(stderr, "usage: %s --support DIR --resources DIR --identifier ID\n", argv[0]);
    return 2;
  }

  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  tarn::app::AppOptions options;
  options.identifier = identifier;
  options.production_identifier = "dev.tarnmonitor.desktop";
  options.resource_dir = resources;
  options.end_process_after_loop = true;
  options.failure_dialog = [](const std::string& message) {
    std::printf("alert: %s\n", message.c_str());
    std::fflush(stdout);
  };

  std::error_code ignored;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
  tarn::platform::fake::FakePlatform* platform = nullptr;
  std::thread quitter;
  int status = tarn::app::desktop_main(options, [&]() -> tarn::Result<std::unique_ptr<tarn::platform::Platform>> {
    auto fake = std::make_unique<tarn::platform::fake::FakePlatform>();
    fake->set_paths({support, resources, std::filesystem::path(self).parent_path().string(), self});
    platform = fake.get();
    quitter = std::thread([platform, quit] {
      int sig = 0;
      sigwait(&quit, &sig);
      platform->request_exit(0);
    });
    quitter.detach();
    return std::unique_ptr<tarn::platform::Platform>(std::move(fake));
  });
  std::fflush(nullptr);
  ::_exit(status);
}
