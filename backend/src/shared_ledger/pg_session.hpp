#pragma once
// One connection to the shared PostgreSQL ledger through libpq. Every wait on the network is
// bounded by a deadline (connect, send, answer), so a server that has gone silent behind a
// dead route costs a caller at most its timeout, never a hung thread. SQL text is always a
// constant of this program; every outside value travels as a query parameter.
//
// libpq never resolves the server's name itself: the name is resolved here, every address
// checked against the backend's outbound-address policy (no link-local or metadata address,
// and only this machine when the server's certificate is not checked), and libpq is handed
// the checked address as `hostaddr` while `host` keeps the name, so certificate checks
// (verify-full) are still made against the name.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "net/checked_resolve.hpp"

struct pg_conn;

namespace tarn::shared_ledger {

// libpq connection keywords and values ("host", "port", "dbname", "user", "password",
// "sslmode", ...). Passed as separate keywords, never as one connection string, so no value
// can smuggle in another keyword.
using PgParams = std::vector<std::pair<std::string, std::string>>;

struct PgError {
  std::string text;
  std::string sqlstate;     // five characters when the server answered with an error
  bool connection = false;  // the connection is gone or timed out: retry on a new one
  bool timed_out = false;   // no answer within the deadline (a dead route, a stalled server)
};

// The text cells of a result, row by row; a SQL NULL is nullopt.
struct PgRows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  const std::optional<std::string>& at(std::size_t row, std::size_t col) const { return rows.at(row).at(col); }
};

template <typename T>
struct PgResult {
  std::optional<T> value;
  PgError error;
  bool ok() const { return value.has_value(); }
};

class PgSession {
 public:
  using Ms = std::chrono::milliseconds;
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Tries the allowed addresses of `host` in turn within `timeout`. A socket folder as `host`
  // is connected to as it is. `resolve`: tests answer names with it; empty is the system's.
  static PgResult<std::unique_ptr<PgSession>> connect(const PgParams& params, Ms timeout,
                                                      const backend::net::Resolver& resolve = {});

  // One statement with text parameters (extended protocol).
  PgResult<PgRows> exec(const std::string& sql, const std::vector<std::optional<std::string>>& params, Ms timeout);
  // Several statements without parameters (simple protocol), e.g. the schema.
  PgResult<PgRows> exec_script(const std::string& sql, Ms timeout);

  // False once a call failed on the connection itself; the owner then drops the session.
  bool usable() const { return usable_; }

  // The server's name as configured and the address actually connected to.
  std::string host() const;
  std::string address() const;

 private:
  explicit PgSession(pg_conn* conn) : conn_(conn) {}
  // One connection attempt with the keywords as given. `answered`: the server got as far as
  // authentication, so another address of the same name is not tried.
  static PgResult<std::unique_ptr<PgSession>> connect_once(const PgParams& params, Ms timeout, bool& answered);
  PgResult<PgRows> finish(std::chrono::steady_clock::time_point deadline);
  PgError lost(std::string text, bool timed_out = false);

  pg_conn* conn_ = nullptr;
  bool usable_ = true;
};

}  // namespace tarn::shared_ledger
