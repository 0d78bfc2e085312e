#pragma once
// Throwaway certificates made with the openssl command in a temporary folder: a CA, the
// server's certificate for 127.0.0.1, and client certificates whose common name is the role
// they log in as, signed by that CA or by a stranger's CA.
#include <filesystem>
#include <string>
#include <vector>

namespace tarn::shared_ledger::testing {

struct ClientCert {
  std::string cert, key;  // the key is encrypted when made with a passphrase
};

class TestCerts {
 public:
  // Makes the CA and the server's certificate; ok() is false (with why()) when openssl failed.
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  std::string ca() const { return (dir_ / "ca.crt").string(); }
  std::string server_cert() const { return (dir_ / "server.crt").string(); }
  std::string server_key() const { return (dir_ / "server.key").string(); }

  // A client certificate for `role`; `passphrase` empty for a plain key, `trusted` false for one
  // signed by a CA the server does not know.
  ClientCert client(const std::string& role, const std::string& passphrase, bool trusted = true);

 private:
  // Runs `openssl args...`; false (with why()) when it fails.
  bool openssl(const std::vector<std::string>& args);

  std::filesystem::path dir_;
  std::string why_;
  int made_ = 0;
};

}  // namespace tarn::shared_ledger::testing
