#include "shared_ledger/shared_ledger.hpp"

#include <sys/random.h>

#include <cmath>
#include <cstdio>

#include "proxy/model_key.hpp"
#include "shared_ledger/schema_sql.hpp"

namespace tarn::shared_ledger {

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 500;
constexpr const char* kAdmitSql = "SELECT tarn_ledger_admit($1, $2, $3::bigint, $4::bigint, $5::boolean, $6::jsonb)";
constexpr const char* kSettleSql = "SELECT tarn_ledger_settle($1::jsonb)";
constexpr const char* kRenewSql = "SELECT tarn_ledger_renew($1::jsonb, $2::bigint)";
constexpr const char* kSchemaVersionSql = "SELECT value FROM tarn_ledger_meta WHERE name = 'schema_version'";
constexpr const char* kSchemaVersion = "1";
constexpr const char* kMachinesSql =
    "SELECT machine, COALESCE(sum(cost_nano), 0), count(cost_nano), count(*) - count(cost_nano),"
    " COALESCE(max(settled_ms), 0) FROM tarn_ledger_rows WHERE NOT blocked AND settled_ms >= $1::bigint"
    " GROUP BY machine ORDER BY machine";
constexpr const char* kLimitSql =
    "SELECT w.usd_nano, w.known, w.unknown, (SELECT COALESCE(sum(r.usd_nano), 0) FROM tarn_ledger_reservations r"
    " WHERE r.limit_key = $1 AND r.lease_until > clock_timestamp())"
    " FROM tarn_ledger_window($2, $3, $4, $5::bigint, $6::bigint) w";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 128 random bits as hex: unique across machines without asking anyone.
std::string random_id() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

std::int64_t to_nano(double usd) { return static_cast<std::int64_t>(std::llround(usd * 1e9)); }

std::int64_t cell_int(const std::optional<std::string>& v) { return v ? std::stoll(*v) : 0; }

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

std::string dollars(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.2f", v);
  return buf;
}

}  // namespace

std::string state_name(SharedLedger::State s) {
  switch (s) {
    case SharedLedger::State::off: return "off";
    case SharedLedger::State::connecting: return "connecting";
    case SharedLedger::State::connected: return "connected";
    case SharedLedger::State::unreachable: return "unreachable";
  }
  return "off";
}

SharedLedger::SharedLedger(Options options)
    : options_(std::move(options)), config_(std::make_shared<LedgerConfig>()) {
  if (std::filesystem::exists(options_.outbox_path)) open_outbox();
  for (int i = 0; i < std::max(1, options_.workers); ++i) workers_.emplace_back([this] { worker_loop(); });
  sender_ = std::thread([this] { sender_loop(); });
}

SharedLedger::~SharedLedger() { stop(); }

Outbox* SharedLedger::outbox() { return outbox_.get(); }

Outbox* SharedLedger::open_outbox() {
  if (!outbox_) outbox_ = std::make_unique<Outbox>(options_.outbox_path);
  return outbox_.get();
}

void SharedLedger::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  jobs_cv_.notify_all();
  send_cv_.notify_all();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  if (sender_.joinable()) sender_.join();
  std::lock_guard lock(mu_);
  workers_.clear();
}

void SharedLedger::configure(LedgerConfig config) {
  {
    std::lock_guard lock(mu_);
    const bool enabled = config.enabled;
    config_ = std::make_shared<const LedgerConfig>(std::move(config));
    ++generation_;
    state_ = enabled ? State::connecting : State::off;
    detail_.clear();
    since_ms_ = wall_ms();
    last_attempt_ = {};
  }
  send_cv_.notify_all();
}

std::shared_ptr<const LedgerConfig> SharedLedger::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

SharedLedger::Status SharedLedger::status() {
  Status s;
  {
    std::lock_guard lock(mu_);
    s.state = state_;
    s.detail = detail_;
    s.since_ms = since_ms_;
    s.last_sent_ms = last_sent_ms_;
    s.outbox_items = static_cast<std::int64_t>(unsaved_.size());
  }
  std::lock_guard lock(send_mu_);
  try {
    if (Outbox* o = outbox()) s.outbox_items += o->size();
  } catch (const std::exception& e) {
    s.detail = std::string("this machine's outbox cannot be read: ") + e.what();
  }
  return s;
}

void SharedLedger::mark_ok() {
  std::function<void(const std::string&, const std::string&)> notice;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::connected || state_ == State::off) return;
    if (state_ == State::unreachable) notice = options_.notice;
    state_ = State::connected;
    detail_.clear();
    since_ms_ = wall_ms();
  }
  if (notice) notice("info", "The shared ledger is reachable again; what this machine kept meanwhile is being sent.");
}

void SharedLedger::mark_failed(const std::string& detail) {
  std::function<void(const std::string&, const std::string&)> notice;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::off) return;
    if (state_ != State::unreachable) {
      notice = options_.notice;
      since_ms_ = wall_ms();
    }
    state_ = State::unreachable;
    detail_ = detail;
    last_attempt_ = SteadyClock::now();
  }
  if (notice)
    notice("warning", "The shared ledger is unreachable (" + detail +
                          "). Spend rows are kept on this machine and sent when it returns.");
}

bool SharedLedger::should_try() {
  std::lock_guard lock(mu_);
  if (state_ != State::unreachable) return true;
  const auto now = SteadyClock::now();
  if (now - last_attempt_ < options_.retry_every) return false;
  last_attempt_ = now;
  return true;
}

PgSession* SharedLedger::session_for(Conn& conn, const LedgerConfig& cfg, std::string& error) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  if (conn.session && conn.session->usable() && conn.generation == generation) return conn.session.get();
  conn.session.reset();
  std::optional<std::string> password, passphrase;
  if (options_.secret) {
    password = options_.secret(kPasswordSecret);
    if (!cfg.sslkey.empty()) passphrase = options_.secret(kKeyPassphraseSecret);
  }
  auto made = PgSession::connect(connection_params(cfg, password, passphrase), options_.connect_timeout, options_.resolver);
  if (!made.ok()) {
    error = made.error.text;
    // The key's own complaint is the same for a missing and a wrong passphrase.
    if (!cfg.sslkey.empty() && !passphrase && error.find("private key file") != std::string::npos)
      error += "; no key passphrase is saved";
    return nullptr;
  }
  std::unique_ptr<PgSession> s = std::move(*made.value);
  // The tables are made (or brought up to date) by the first connection that finds them
  // missing; concurrent first connections of several machines wait on one lock.
  auto version = s->exec(kSchemaVersionSql, {}, options_.query_timeout);
  const bool current = version.ok() && !version.value->rows.empty() && version.value->at(0, 0) == kSchemaVersion;
  if (!current) {
    if (!version.ok() && version.error.connection) {
      error = version.error.text;
      return nullptr;
    }
    auto r = s->exec_script(std::string("BEGIN; SELECT pg_advisory_xact_lock(7361626); ") + kSchemaSql + " COMMIT;",
                            options_.query_timeout * 5);
    if (!r.ok()) {
      error = "the shared ledger's tables are missing or out of date, and role " + cfg.user +
              " could not create them (" + r.error.text + "); the database owner can apply them once";
      return nullptr;
    }
  }
  conn.session = std::move(s);
  conn.generation = generation;
  return conn.session.get();
}

std::vector<const proxy::LimitEntry*> SharedLedger::shared_entries(const proxy::Policy& policy,
                                                                   const proxy::RequestScope& scope) {
  std::vector<const proxy::LimitEntry*> out;
  auto cfg = config();
  if (!cfg->enabled || cfg->shared_limits.empty()) return out;
  for (const proxy::LimitEntry& e : policy.entries)
    if (e.unit == proxy::Unit::dollars && proxy::entry_applies(e, scope) && cfg->shared_limits.count(limit_key(e)))
      out.push_back(&e);
  return out;
}

void SharedLedger::admit(proxy::SharedRequest request, std::function<void(proxy::SharedVerdict)> done) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      jobs_.push_back(Job{std::move(request), std::move(done)});
      jobs_cv_.notify_one();
      return;
    }
  }
  done(unreachable_verdict(request, *config()));
}

proxy::SharedVerdict SharedLedger::unreachable_verdict(const proxy::SharedRequest& req, const LedgerConfig& cfg) {
  proxy::SharedVerdict v;
  if (cfg.local_when_unreachable) {
    v.outcome = proxy::SharedVerdict::Outcome::local;
    return v;
  }
  v.outcome = proxy::SharedVerdict::Outcome::unreachable;
  const proxy::LimitEntry& e = *req.entries.front();
  v.message = "Tarn blocked this request: the shared ledger is unreachable, so the shared " + e.label + " " +
              std::string(proxy::window_name(e.window)) + " budget limit of " + dollars(e.limit) +
              " cannot be checked against the spend of every machine. The request was not sent.";
  return v;
}

void SharedLedger::worker_loop() {
  for (;;) {
    Job job;
    // Workers share their connections: a call takes the one used last, so a burst after a
    // quiet spell still finds a connection that is open.
    Conn conn;
    {
      std::unique_lock lock(mu_);
      jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    auto cfg = config();
    proxy::SharedVerdict v;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
    }
    if (!cfg->enabled || job.request.entries.empty()) v.outcome = proxy::SharedVerdict::Outcome::admitted;
    else if (stopping) v = unreachable_verdict(job.request, *cfg);
    else v = run_admit(conn, job.request, *cfg);
    if (conn.session && conn.session->usable()) {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(conn));
    }
    job.done(std::move(v));
  }
}

proxy::SharedVerdict SharedLedger::run_admit(Conn& conn, const proxy::SharedRequest& req, const LedgerConfig& cfg) {
  {
    // While the server is known to be away, calls are answered at once; the sender tries it.
    std::lock_guard lock(mu_);
    if (state_ == State::unreachable) return unreachable_verdict(req, cfg);
  }
  json limits = json::array();
  for (const proxy::LimitEntry* e : req.entries) {
    const std::int64_t to = req.now_ms / 60'000;
    limits.push_back(json{{"key", limit_key(*e)},
                          {"provider", optional_text(e->provider)},
                          {"model", optional_text(e->model)},
                          {"project", optional_text(e->project)},
                          {"from", window_first_minute(*e, req.now_ms, req.cycle_start_ms)},
                          {"to", to},
                          {"limit", to_nano(e->limit)}});
  }
  const std::string limits_text = limits.dump();
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = conn.session && conn.session->usable();
    PgSession* s = session_for(conn, cfg, error);
    if (!s) break;
    const std::string id = random_id();
    auto r = s->exec(kAdmitSql,
                     {id, cfg.machine, std::to_string(cfg.lease.count()), std::to_string(to_nano(req.own.usd)),
                      req.force ? "true" : "false", limits_text},
                     options_.query_timeout);
    if (r.ok()) {
      mark_ok();
      const json answer = json::parse(r.value->at(0, 0).value_or("{}"), nullptr, false);
      proxy::SharedVerdict v;
      const bool admitted = answer.is_object() && answer.value("admitted", false);
      if (answer.is_object() && answer.contains("block") && answer["block"].is_object()) {
        const json& b = answer["block"];
        const std::size_t idx = b.value("index", 0u);
        proxy::Block block;
        block.entry = req.entries.at(std::min(idx, req.entries.size() - 1));
        block.used = static_cast<double>(b.value("used", 0LL)) / 1e9;
        block.reserved = static_cast<double>(b.value("reserved", 0LL)) / 1e9;
        block.own = req.own.usd;
        v.block = block;
      }
      if (admitted) {
        v.outcome = proxy::SharedVerdict::Outcome::admitted;
        v.reservation = id;
        std::lock_guard lock(mu_);
        open_.insert(id);
      } else {
        v.outcome = proxy::SharedVerdict::Outcome::blocked;
      }
      return v;
    }
    // The answer is lost, not the question: the server may have reserved. Giving the id back
    // through the outbox leaves no reservation behind, whatever happened.
    queue_items({json{{"reservation", id}}});
    error = r.error.text;
    const bool retryable = r.error.sqlstate == "40001" || r.error.sqlstate == "40P01";
    // A kept connection that was found closed may only be stale (the server restarted): one
    // new try. Silence is not retried: it would only double the caller's wait.
    if (!(retryable || (r.error.connection && !r.error.timed_out && reused))) break;
  }
  mark_failed(error);
  return unreachable_verdict(req, cfg);
}

void SharedLedger::settle(const std::string& reservation, const backend::UsageRow& row, std::int64_t tokens,
                          std::int64_t settled_ms) {
  auto cfg = config();
  if (!cfg->enabled) {
    if (!reservation.empty()) release(reservation);
    return;
  }
  json item{{"row_id", random_id()},
            {"machine", cfg->machine},
            {"time_ms", row.time_ms},
            {"settled_ms", settled_ms},
            {"provider", row.provider},
            {"model", row.model},
            {"model_key", proxy::policy_model_key(row.model)},
            {"project", row.project.value_or("")},
            {"cost_nano", row.cost_usd ? json(to_nano(*row.cost_usd)) : json()},
            {"tokens", tokens},
            {"status", row.status},
            {"blocked", row.blocked}};
  if (!reservation.empty()) item["reservation"] = reservation;
  queue_items({std::move(item)});
}

void SharedLedger::release(const std::string& reservation) {
  if (reservation.empty()) return;
  queue_items({json{{"reservation", reservation}}});
}

void SharedLedger::queue_items(std::vector<json> items) {
  {
    std::lock_guard lock(mu_);
    for (json& it : items) {
      if (it.contains("reservation")) open_.erase(it["reservation"].get<std::string>());
      unsaved_.push_back(std::move(it));
    }
  }
  send_cv_.notify_all();
}

bool SharedLedger::send_outbox(Conn& conn, const LedgerConfig& cfg) {
  Outbox* box = open_outbox();
  for (;;) {
    std::vector<Outbox::Item> items = box->oldest(kBatch);
    if (items.empty()) return true;
    std::string error;
    PgSession* s = session_for(conn, cfg, error);
    if (!s) {
      mark_failed(error);
      return false;
    }
    std::string batch = "[";
    for (std::size_t i = 0; i < items.size(); ++i) batch += (i ? "," : "") + items[i].json;
    batch += "]";
    auto r = s->exec(kSettleSql, {batch}, options_.query_timeout);
    if (!r.ok()) {
      // A deadlock or a conflict is tried again on the next round; anything else waits for
      // the server like an outage.
      if (r.error.sqlstate != "40001" && r.error.sqlstate != "40P01") mark_failed(r.error.text);
      return false;
    }
    box->remove_through(items.back().seq);
    mark_ok();
    std::lock_guard lock(mu_);
    last_sent_ms_ = wall_ms();
  }
}

void SharedLedger::renew(Conn& conn, const LedgerConfig& cfg) {
  json ids = json::array();
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : open_) ids.push_back(id);
  }
  std::string error;
  PgSession* s = session_for(conn, cfg, error);
  if (!s) {
    mark_failed(error);
    return;
  }
  // Also the probe of a quiet machine: a failure here is how an outage is noticed.
  auto r = ids.empty() ? s->exec("SELECT 1", {}, options_.query_timeout)
                       : s->exec(kRenewSql, {ids.dump(), std::to_string(cfg.lease.count())}, options_.query_timeout);
  if (r.ok()) mark_ok();
  else mark_failed(r.error.text);
}

void SharedLedger::sender_loop() {
  Conn conn;
  auto next_renew = SteadyClock::now();
  for (;;) {
    std::vector<json> moving;
    bool stopping;
    std::shared_ptr<const LedgerConfig> cfg;
    {
      std::unique_lock lock(mu_);
      const auto renew_every = std::max<std::chrono::milliseconds>(config_->lease / 3, std::chrono::milliseconds(100));
      const auto now = SteadyClock::now();
      auto wake = now + std::min(renew_every, options_.retry_every);
      if (next_renew > now) wake = std::min(wake, next_renew);
      send_cv_.wait_until(lock, wake, [&] { return stopping_ || !unsaved_.empty(); });
    }
    // Items leave `unsaved_` only under the send lock, so flush() and the spend view always
    // find each of them in memory, in the outbox or on the server.
    std::unique_lock send_lock(send_mu_);
    {
      std::lock_guard lock(mu_);
      moving.swap(unsaved_);
      stopping = stopping_;
      cfg = config_;
    }
    try {
      if (!moving.empty()) open_outbox()->add(moving);
    } catch (const std::exception&) {
      // The disk refused: keep them in memory and try again after a pause.
      send_lock.unlock();
      std::unique_lock lock(mu_);
      unsaved_.insert(unsaved_.begin(), moving.begin(), moving.end());
      send_cv_.wait_for(lock, options_.retry_every, [&] { return stopping_; });
      if (stopping_) return;
      continue;
    }
    if (cfg->enabled && should_try()) {
      State before;
      {
        std::lock_guard lock(mu_);
        before = state_;
      }
      try {
        const bool sent = send_outbox(conn, *cfg);
        const auto now = SteadyClock::now();
        // Renewing doubles as the probe: at once after new settings or an outage, else on time.
        if (sent && (now >= next_renew || before != State::connected)) {
          renew(conn, *cfg);
          next_renew = now + std::max<std::chrono::milliseconds>(cfg->lease / 3, std::chrono::milliseconds(100));
        }
      } catch (const std::exception& e) {
        // The outbox file failed under us: nothing was removed, the next round tries again.
        mark_failed(std::string("this machine's outbox cannot be read: ") + e.what());
      }
    }
    send_lock.unlock();
    flushed_cv_.notify_all();
    if (stopping) return;
  }
}

bool SharedLedger::flush(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    send_cv_.notify_all();
    {
      std::unique_lock lock(send_mu_);
      bool unsaved_empty;
      {
        std::lock_guard l(mu_);
        unsaved_empty = unsaved_.empty();
      }
      if (unsaved_empty && (!outbox() || outbox()->size() == 0)) return true;
      if (SteadyClock::now() >= deadline) return false;
      flushed_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}

SharedLedger::SpendView SharedLedger::spend(std::int64_t since_ms, const std::vector<const proxy::LimitEntry*>& limits,
                                            std::int64_t now_ms, std::int64_t cycle_start_ms) {
  SpendView view;
  auto cfg = config();
  // Under the sender's lock the outbox and the server agree: nothing is in both or neither.
  std::lock_guard send_lock(send_mu_);
  try {
    if (Outbox* o = outbox()) view.local_only = o->pending();
  } catch (const std::exception& e) {
    view.detail = std::string("this machine's outbox cannot be read: ") + e.what();
    return view;
  }
  {
    std::lock_guard lock(mu_);
    for (const json& it : unsaved_) {
      if (!it.contains("row_id") || it.value("blocked", false)) continue;
      ++view.local_only.rows;
      if (it["cost_nano"].is_number_integer()) {
        ++view.local_only.known_rows;
        view.local_only.cost_nano += it["cost_nano"].get<std::int64_t>();
      } else {
        ++view.local_only.unknown_rows;
      }
    }
  }
  if (!cfg->enabled) return view;
  {
    // While the server is known to be away the sender keeps trying it; the pages get their
    // answer at once.
    std::lock_guard lock(mu_);
    if (state_ == State::unreachable) {
      view.detail = detail_;
      return view;
    }
  }
  std::lock_guard lock(view_mu_);
  std::string error;
  PgSession* s = session_for(view_conn_, *cfg, error);
  if (!s) {
    view.detail = error;
    return view;
  }
  auto machines = s->exec(kMachinesSql, {std::to_string(since_ms)}, options_.query_timeout);
  if (!machines.ok()) {
    view.detail = machines.error.text;
    return view;
  }
  for (const auto& row : machines.value->rows)
    view.machines.push_back(MachineSpend{row.at(0).value_or(""), cell_int(row.at(1)), cell_int(row.at(2)),
                                         cell_int(row.at(3)), cell_int(row.at(4))});
  for (const proxy::LimitEntry* e : limits) {
    auto r = s->exec(kLimitSql,
                     {limit_key(*e), e->provider, e->model, e->project,
                      std::to_string(window_first_minute(*e, now_ms, cycle_start_ms)), std::to_string(now_ms / 60'000)},
                     options_.query_timeout);
    if (!r.ok() || r.value->rows.empty()) {
      view.detail = r.ok() ? "no answer" : r.error.text;
      view.machines.clear();
      view.limits.clear();
      return view;
    }
    const auto& row = r.value->rows.front();
    view.limits.push_back(LimitState{e, cell_int(row.at(0)), cell_int(row.at(3)), cell_int(row.at(1)), cell_int(row.at(2))});
  }
  view.reachable = true;
  return view;
}

}  // namespace tarn::shared_ledger
