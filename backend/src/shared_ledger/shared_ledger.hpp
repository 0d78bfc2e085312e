#pragma once
// The client of the shared ledger: admissions of shared limits on a few worker connections,
// and one sender that moves settlements through the local outbox to the server, renews the
// leases of calls in flight and notices when the server is back. Nothing here runs on the
// proxy's event loop: admit() queues a job and answers through its callback.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/shared_admission.hpp"
#include "shared_ledger/ledger_config.hpp"
#include "shared_ledger/outbox.hpp"
#include "shared_ledger/pg_session.hpp"

namespace tarn::shared_ledger {

class SharedLedger final : public proxy::SharedAdmission {
 public:
  struct Options {
    std::string outbox_path;
    // The Secret Service lookup for kPasswordSecret and kKeyPassphraseSecret.
    std::function<std::optional<std::string>(const std::string& key)> secret;
    int workers = 4;
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds query_timeout{2000};
    std::chrono::milliseconds retry_every{1000};  // how often an unreachable server is tried again
    // Told when the server becomes unreachable ("warning") and when it is back ("info").
    std::function<void(const std::string& level, const std::string& message)> notice;
    // Tests only: answers the server's name in place of the system's resolver.
    backend::net::Resolver resolver;
  };

  enum class State { off, connecting, connected, unreachable };
  struct Status {
    State state = State::off;
    std::string detail;          // the last failure while unreachable
    std::int64_t since_ms = 0;   // when the state began
    std::int64_t outbox_items = 0;
    std::int64_t last_sent_ms = 0;
  };

  struct MachineSpend {
    std::string machine;
    std::int64_t cost_nano = 0, known_rows = 0, unknown_rows = 0, last_settled_ms = 0;
  };
  struct LimitState {
    const proxy::LimitEntry* entry = nullptr;
    std::int64_t used_nano = 0, reserved_nano = 0, known_rows = 0, unknown_rows = 0;
  };
  struct SpendView {
    bool reachable = false;
    std::string detail;
    std::vector<MachineSpend> machines;  // settled, not blocked, since the window start
    std::vector<LimitState> limits;
    Outbox::Pending local_only;          // counted here, not yet in the shared ledger
  };

  explicit SharedLedger(Options options);
  ~SharedLedger() override;
  SharedLedger(const SharedLedger&) = delete;
  SharedLedger& operator=(const SharedLedger&) = delete;

  // Applies new settings; connections made with the old ones are dropped.
  void configure(LedgerConfig config);
  std::shared_ptr<const LedgerConfig> config() const;
  Status status();

  // Spend of every machine since `since_ms` and the state of `limits` (blocks on the network,
  // up to the query timeout).
  SpendView spend(std::int64_t since_ms, const std::vector<const proxy::LimitEntry*>& limits, std::int64_t now_ms,
                  std::int64_t cycle_start_ms);

  // Waits until the outbox is empty or `timeout` passes; true when empty.
  bool flush(std::chrono::milliseconds timeout);
  // Ends the threads; the outbox keeps what was not sent.
  void stop();

  std::vector<const proxy::LimitEntry*> shared_entries(const proxy::Policy& policy,
                                                       const proxy::RequestScope& scope) override;
  void admit(proxy::SharedRequest request, std::function<void(proxy::SharedVerdict)> done) override;
  void settle(const std::string& reservation, const backend::UsageRow& row, std::int64_t tokens,
              std::int64_t settled_ms) override;
  void release(const std::string& reservation) override;

 private:
  struct Job {
    proxy::SharedRequest request;
    std::function<void(proxy::SharedVerdict)> done;
  };
  struct Conn {
    std::unique_ptr<PgSession> session;
    std::uint64_t generation = 0;
  };

  void worker_loop();
  void sender_loop();
  proxy::SharedVerdict run_admit(Conn& conn, const proxy::SharedRequest& req, const LedgerConfig& cfg);
  proxy::SharedVerdict unreachable_verdict(const proxy::SharedRequest& req, const LedgerConfig& cfg);
  // A live session for `cfg`, made anew when missing, broken or of older settings.
  PgSession* session_for(Conn& conn, const LedgerConfig& cfg, std::string& error);
  bool send_outbox(Conn& conn, const LedgerConfig& cfg);
  void renew(Conn& conn, const LedgerConfig& cfg);
  void mark_ok();
  void mark_failed(const std::string& detail);
  bool should_try();
  void queue_items(std::vector<nlohmann::json> items);

  // Opened when first needed (or at start when an earlier run left one), so a machine that
  // never turns the shared ledger on has no file for it. Under send_mu_.
  Outbox* outbox();
  Outbox* open_outbox();

  Options options_;
  std::unique_ptr<Outbox> outbox_;

  mutable std::mutex mu_;  // config_, generation_, state, queues, open_
  std::condition_variable jobs_cv_, send_cv_, flushed_cv_;
  std::shared_ptr<const LedgerConfig> config_;
  std::uint64_t generation_ = 1;
  State state_ = State::off;
  std::string detail_;
  std::int64_t since_ms_ = 0;
  std::int64_t last_sent_ms_ = 0;
  std::chrono::steady_clock::time_point last_attempt_{};
  std::deque<Job> jobs_;
  std::vector<nlohmann::json> unsaved_;  // settlements not yet in the outbox file
  std::set<std::string> open_;           // reservations of calls in flight, renewed until settled
  std::vector<Conn> idle_;               // admission connections not in use, the warmest last
  bool stopping_ = false;

  std::mutex send_mu_;  // one send at a time; the spend view reads the outbox under it
  std::mutex view_mu_;
  Conn view_conn_;
  std::vector<std::thread> workers_;
  std::thread sender_;
};

std::string state_name(SharedLedger::State s);

}  // namespace tarn::shared_ledger
