#pragma once
// A throwaway PostgreSQL server for the tests: initdb in a temporary folder, a free loopback
// port, run as an unprivileged account when the tests run as root (the server refuses root),
// stopped and removed at the end.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "shared_ledger/pg_session.hpp"

namespace tarn::shared_ledger::testing {

class PgServer {
 public:
  // TLS for the server: its certificate, key and the CA it trusts for client certificates
  // (copied into the data folder), and pg_hba.conf lines checked before the usual ones.
  struct Tls {
    std::string cert, key, ca;
    std::vector<std::string> hba;
  };

  // nullptr (with the reason in `why`) when the server cannot be made here.
  static std::unique_ptr<PgServer> start(std::string& why, const Tls* tls = nullptr);
  ~PgServer();

  int port() const { return port_; }
  // Superuser "tarn" (trusted on loopback), database "tarn".
  PgParams params(const std::string& user = "tarn", const std::string& password = "") const;
  // Runs SQL as the superuser; throws on failure.
  PgRows sql(const std::string& text, const std::vector<std::optional<std::string>>& params = {});
  void sql_script(const std::string& text);

  // "immediate" stops like a crash; "fast" cleanly. start() brings it back on the same port.
  void stop(const char* mode = "fast");
  void start_again();

 private:
  PgServer() = default;
  bool run_as_owner(const std::vector<std::string>& argv, std::string& output);

  std::string dir_, data_;
  int port_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool drop_ = false;  // run the server's tools as another account
  bool running_ = false;
};

// The shared server of one test binary, started on first use; nullptr when impossible.
PgServer* shared_server(std::string& why);

}  // namespace tarn::shared_ledger::testing
