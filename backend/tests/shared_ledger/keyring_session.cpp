#include "keyring_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace tarn::shared_ledger::testing {

namespace fs = std::filesystem;

namespace {

// Starts `argv` with `env` added to this process's environment and stdin/stdout on the given
// descriptors (-1: inherited).
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in, int out) {
  std::vector<std::string> text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) text.push_back(entry);
  }
  for (const auto& [k, v] : env) text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

std::unique_ptr<KeyringSession> KeyringSession::start(std::string& why) {
  std::unique_ptr<KeyringSession> s(new KeyringSession());
  char tmpl[] = "/tmp/tarn-sl-keyring-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why = "mkdtemp failed";
    return nullptr;
  }
  s->home_ = tmpl;
  fs::create_directories(s->home_ / "run");
  fs::permissions(s->home_ / "run", fs::perms::owner_all);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  s->bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, -1, out[1]);
  ::close(out[1]);
  char c;
  while (s->bus_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') s->bus_address_.push_back(c);
  ::close(out[0]);
  if (s->bus_address_.empty()) {
    why = "dbus-daemon did not start (Debian package dbus)";
    return nullptr;
  }
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;  // the child must not hold the write end
  s->keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, s->env(), in[0], -1);
  ::close(in[0]);
  const bool sent = ::write(in[1], "test-password", 13) == 13;
  ::close(in[1]);
  // The bus would start a keyring of its own (without the unlocked login keyring) for a call that
  // comes before this one has its control socket: nobody calls until it exists.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sent && s->keyring_ > 0 && !fs::exists(s->home_ / "run" / "keyring" / "control") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(s->home_ / "run" / "keyring" / "control")) {
    why = "gnome-keyring-daemon did not come up (Debian package gnome-keyring)";
    return nullptr;
  }
  return s;
}

KeyringSession::~KeyringSession() {
  for (pid_t p : {keyring_, bus_})
    if (p > 0) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  std::error_code ec;
  if (!home_.empty()) fs::remove_all(home_, ec);
}

std::map<std::string, std::string> KeyringSession::env() const {
  return {{"HOME", home_.string()},
          {"XDG_DATA_HOME", (home_ / "data").string()},
          {"XDG_RUNTIME_DIR", (home_ / "run").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
}

}  // namespace tarn::shared_ledger::testing
