#pragma once
// The desktop tests run the shipped program as an isolated identity (TARN_ISOLATED_IDENTITY), and
// hold what a user's running copy would hold — the backend port 8000, the sentinel port 45777
// and the production instance socket — so a test that still reached for them fails here just as
// it would beside a real running app.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tarn::gui_testing {

inline std::string isolated_name(const char* prefix) {
  std::random_device random;
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 100000);
}

// The identifier the program derives from the build's and the isolated name.
inline std::string isolated_identifier(const std::string& build_identifier, const std::string& name) {
  return build_identifier + ".isolated." + name;
}

struct RunningAppStandIn {
  std::vector<int> fds;
  explicit RunningAppStandIn(const std::string& production_identifier) {
    for (uint16_t port : {uint16_t{8000}, uint16_t{45777}}) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Already taken (a real copy runs): that is the situation this stands in for anyway.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) fds.push_back(fd);
      else ::close(fd);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    const std::string name = "tarn-monitor/" + production_identifier + "/" + std::to_string(::getuid());
    std::memcpy(u.sun_path + 1, name.data(), std::min(name.size(), sizeof u.sun_path - 2));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof u.sun_path - 2));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&u), len) == 0 && ::listen(fd, 4) == 0) fds.push_back(fd);
    else ::close(fd);
  }
  ~RunningAppStandIn() {
    for (int fd : fds) ::close(fd);
  }
  RunningAppStandIn(const RunningAppStandIn&) = delete;
  RunningAppStandIn& operator=(const RunningAppStandIn&) = delete;
};

}  // namespace tarn::gui_testing
