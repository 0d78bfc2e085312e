#pragma once
// A private D-Bus session with its own unlocked gnome-keyring, for backends under test that keep
// their secrets in the Secret Service; the user's own session and keyring are never touched.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tarn::shared_ledger::testing {

class KeyringSession {
 public:
  // nullptr (with the reason in `why`) when dbus-daemon or gnome-keyring-daemon is missing or
  // the keyring does not come up.
  static std::unique_ptr<KeyringSession> start(std::string& why);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // What a process needs in its environment to use this session's Secret Service.
  std::map<std::string, std::string> env() const;

 private:
  KeyringSession() = default;

  std::filesystem::path home_;
  std::string bus_address_;
  pid_t bus_ = -1, keyring_ = -1;
};

}  // namespace tarn::shared_ledger::testing
