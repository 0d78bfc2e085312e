#include "shared_ledger/pg_session.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

namespace tarn::shared_ledger {

namespace {

using Clock = std::chrono::steady_clock;

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running..."):
// one line for the feed and the pages.
std::string trimmed(const char* text) {
  std::string s;
  for (const char* p = text ? text : ""; *p; ++p) {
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

}  // namespace

PgSession::~PgSession() {
  if (conn_) PQfinish(conn_);
}

PgError PgSession::lost(std::string text, bool timed_out) {
  usable_ = false;
  return PgError{std::move(text), {}, true, timed_out};
}

PgResult<std::unique_ptr<PgSession>> PgSession::connect(const PgParams& params, Ms timeout) {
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
  }
  // The server's notices ("already exists, skipping") are not for the user's terminal.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(conn, 1) != 0) return {std::nullopt, session->lost(trimmed(PQerrorMessage(conn)))};
  return {std::move(session), {}};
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
