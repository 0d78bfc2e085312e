#pragma once
// The shared ledger's settings as the user saves them (document "shared_ledger" in tarn.db;
// the password and the key passphrase live in the Secret Service), their checks, and what is
// derived from them: libpq's connection keywords and the identity of a shared limit.
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "proxy/policy.hpp"
#include "shared_ledger/pg_session.hpp"

namespace tarn::shared_ledger {

inline constexpr const char* kSettingsDocument = "shared_ledger";
inline constexpr const char* kPasswordSecret = "shared_ledger_password";
inline constexpr const char* kKeyPassphraseSecret = "shared_ledger_key_passphrase";

struct LedgerConfig {
  bool enabled = false;
  std::string host;
  int port = 5432;
  std::string dbname = "tarn";
  std::string user;
  std::string sslmode;       // empty: verify-full off this machine, prefer on loopback
  std::string sslrootcert;   // CA file that signed the server's certificate (optional)
  std::string sslcert;       // client certificate file (optional)
  std::string sslkey;        // its key file; its passphrase is a secret
  std::string machine;       // this machine's name in the shared ledger
  bool local_when_unreachable = false;  // "when_unreachable": "local" (else "refuse")
  std::set<std::string> shared_limits;  // limit_key() of each limit marked shared
  std::chrono::milliseconds lease{30000};

  nlohmann::json to_json() const;
};

// A name for this machine when none is set: the host name, cut to what a machine name may hold.
std::string default_machine_name();

// Reads a saved or posted document; the first fault is the error text. Missing members keep
// their defaults; `machine` defaults to default_machine_name().
Result<LedgerConfig> parse_config(const nlohmann::json& doc);

// True for a host that names this machine: a loopback address, "localhost", or a socket folder.
bool is_loopback_host(const std::string& host);

std::string effective_sslmode(const LedgerConfig& c);

// libpq keywords for the config and the secrets (each optional).
PgParams connection_params(const LedgerConfig& c, const std::optional<std::string>& password,
                           const std::optional<std::string>& key_passphrase);

// The identity of a dollar limit across machines: the same window and scope give the same key
// on every machine, whatever its label.
std::string limit_key(const proxy::LimitEntry& e);

// The first minute inside the entry's window at `now_ms` (the Tarn month starts at cycle_start_ms).
std::int64_t window_first_minute(const proxy::LimitEntry& e, std::int64_t now_ms, std::int64_t cycle_start_ms);

}  // namespace tarn::shared_ledger
