#include "shared_ledger/pg_session.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <string_view>

namespace tarn::shared_ledger {

namespace {

using Clock = std::chrono::steady_clock;

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running..."):
// one line for the feed and the pages. A sentence wraps onto the next line; a line that ends
// one without a stop before the next sentence begins gets a stop.
std::string trimmed(const char* text) {
  std::string s;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n') {
      const char* next = p + 1;
      while (*next == '\t' || *next == ' ') ++next;
      while (!s.empty() && s.back() == ' ') s.pop_back();
      if (std::isupper(static_cast<unsigned char>(*next)) && !s.empty() &&
          std::string_view(".:;?!").find(s.back()) == std::string_view::npos)
        s.push_back('.');
    }
    const bool blank = *p == '\n' || *p == '\t' || *p == ' ';
    if (blank && (s.empty() || s.back() == ' ')) continue;
    s.push_back(blank ? ' ' : *p);
  }
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Waits until the socket is ready for `events` or the deadline passes; false on timeout.
bool wait_socket(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Without a hook of the program's own, libpq leaves an encrypted client key to the TLS
// library's default, which asks for the passphrase on the terminal or standard input and
// waits there, past every deadline. The key's passphrase comes from the saved secret only
// (the sslpassword keyword; libpq's default hook hands over that one, or nothing).
void never_prompt_for_key_passphrase() {
  static std::once_flag once;
  std::call_once(once, [] { PQsetSSLKeyPassHook_OpenSSL(PQdefaultSSLKeyPassHook_OpenSSL); });
}

}  // namespace

PgSession::~PgSession() {
  if (conn_) PQfinish(conn_);
}

PgError PgSession::lost(std::string text, bool timed_out) {
  usable_ = false;
  return PgError{std::move(text), {}, true, timed_out};
}

PgResult<std::unique_ptr<PgSession>> PgSession::connect_once(const PgParams& params, Ms timeout, bool& answered) {
  answered = false;
  never_prompt_for_key_passphrase();
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!conn) return {std::nullopt, {"out of memory", {}, true}};
  std::unique_ptr<PgSession> session(new PgSession(conn));
  if (PQstatus(conn) == CONNECTION_BAD) return {std::nullopt, session->lost(trimmed(PQerrorMessage(conn)))};
  const auto deadline = Clock::now() + timeout;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return {std::nullopt, session->lost(trimmed(PQerrorMessage(conn)))};
    if (!wait_socket(PQsocket(conn), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
      return {std::nullopt, session->lost("no answer from the server within " + std::to_string(timeout.count()) + " ms", true)};
    st = PQconnectPoll(conn);
    const ConnStatusType cs = PQstatus(conn);
    answered = answered || cs == CONNECTION_AWAITING_RESPONSE || cs == CONNECTION_AUTH_OK;
  }
  // The server's notices ("already exists, skipping") are not for the user's terminal.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(conn, 1) != 0) return {std::nullopt, session->lost(trimmed(PQerrorMessage(conn)))};
  return {std::move(session), {}};
}

PgResult<std::unique_ptr<PgSession>> PgSession::connect(const PgParams& params, Ms timeout,
                                                        const backend::net::Resolver& resolve) {
  std::string host, sslmode = "prefer";
  PgParams pinned;
  for (const auto& [k, v] : params) {
    if (k == "host") host = v;
    if (k == "sslmode") sslmode = v;
    // The address connected to is always one checked here.
    if (k != "hostaddr") pinned.emplace_back(k, v);
  }
  bool answered = false;
  if (host.empty() || host.front() == '/' || host.front() == '@') return connect_once(pinned, timeout, answered);

  // Without a checked certificate nothing proves who answers: such a connection stays on this
  // machine, whatever the name resolves to.
  const bool loopback_only = sslmode != "verify-full" && sslmode != "verify-ca";
  const backend::net::CheckedAddresses checked = backend::net::resolve_checked(host, loopback_only, resolve);
  if (checked.allowed.empty())
    return {std::nullopt, {checked.error.empty() ? checked.refused : checked.error, {}, true}};

  pinned.emplace_back("hostaddr", "");
  const auto deadline = Clock::now() + timeout;
  PgError last;
  std::string failures;
  for (std::size_t i = 0; i < checked.allowed.size(); ++i) {
    // A silent address leaves the later ones their share of the time.
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    if (left <= Ms(0)) break;
    pinned.back().second = checked.allowed[i];
    auto made = connect_once(pinned, left / static_cast<long>(checked.allowed.size() - i), answered);
    if (made.ok() || answered) return made;
    last = made.error;
    failures += (failures.empty() ? "" : "; ") + made.error.text;
  }
  if (!checked.refused.empty()) failures += (failures.empty() ? "" : "; ") + checked.refused;
  last.text = failures.empty() ? "no answer from the server within " + std::to_string(timeout.count()) + " ms" : failures;
  last.connection = true;
  return {std::nullopt, last};
}

std::string PgSession::host() const {
  const char* h = PQhost(conn_);
  return h ? h : "";
}

std::string PgSession::address() const {
  const char* a = PQhostaddr(conn_);
  return a ? a : "";
}

PgResult<PgRows> PgSession::exec(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                                 Ms timeout) {
  if (!usable_) return {std::nullopt, {"connection closed", {}, true}};
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                         0))
    return {std::nullopt, lost(trimmed(PQerrorMessage(conn_)))};
  return finish(Clock::now() + timeout);
}

PgResult<PgRows> PgSession::exec_script(const std::string& sql, Ms timeout) {
  if (!usable_) return {std::nullopt, {"connection closed", {}, true}};
  if (!PQsendQuery(conn_, sql.c_str())) return {std::nullopt, lost(trimmed(PQerrorMessage(conn_)))};
  return finish(Clock::now() + timeout);
}

PgResult<PgRows> PgSession::finish(Clock::time_point deadline) {
  const int fd = PQsocket(conn_);
  // Send everything first; a full socket buffer is drained as the server reads.
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return {std::nullopt, lost(trimmed(PQerrorMessage(conn_)))};
    if (!wait_socket(fd, POLLIN | POLLOUT, deadline)) return {std::nullopt, lost("the server did not take the query in time", true)};
    if (!PQconsumeInput(conn_)) return {std::nullopt, lost(trimmed(PQerrorMessage(conn_)))};
  }
  PgRows rows;
  std::optional<PgError> error;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!wait_socket(fd, POLLIN, deadline)) return {std::nullopt, lost("no answer from the server in time", true)};
      if (!PQconsumeInput(conn_)) return {std::nullopt, lost(trimmed(PQerrorMessage(conn_)))};
    }
    PGresult* res = PQgetResult(conn_);
    if (!res) break;
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_TUPLES_OK) {
      rows.rows.clear();
      const int n = PQntuples(res), m = PQnfields(res);
      for (int r = 0; r < n; ++r) {
        auto& row = rows.rows.emplace_back();
        for (int c = 0; c < m; ++c)
          row.push_back(PQgetisnull(res, r, c) ? std::nullopt : std::optional<std::string>(PQgetvalue(res, r, c)));
      }
    } else if (st != PGRES_COMMAND_OK && !error) {
      const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      error = PgError{trimmed(PQresultErrorMessage(res)), state ? state : "", false};
    }
    PQclear(res);
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    std::string text = error ? error->text : trimmed(PQerrorMessage(conn_));
    return {std::nullopt, lost(text.empty() ? "connection lost" : text)};
  }
  if (error) {
    // Class 08 (connection exception) and 57P (operator intervention: shutdown, restart)
    // mean this connection is done.
    if (error->sqlstate.rfind("08", 0) == 0 || error->sqlstate.rfind("57P", 0) == 0) {
      usable_ = false;
      error->connection = true;
    }
    return {std::nullopt, *error};
  }
  return {std::move(rows), {}};
}

}  // namespace tarn::shared_ledger
