#pragma once
// In-memory spend and rate ledger: settled spend per (provider, model, project), one entry a
// row at the row's own time, so each window holds exactly the rows "/stats" counts for it;
// request and token counts per second for the last minute; the reservations of requests still
// in flight. Money is summed in whole picodollars, so sums and releases are exact. Admission
// checks and reserves under one lock, so a burst of concurrent requests can never together
// pass a limit that each alone would fit.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/policy.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {

struct Reservation {
  double usd = 0;              // priced input estimate + output ceiling
  std::int64_t tokens = 0;     // input estimate + the request's own output cap
  bool priced = true;          // false: a billed call whose price is unknown
  bool free = false;           // counting or listing: no dollar limit applies
};

struct Block {
  const LimitEntry* entry = nullptr;
  double used = 0;             // settled spend (USD) or count in the window
  double reserved = 0;         // in flight, same unit
  double own = 0;              // this request's reservation, same unit
  bool unpriced = false;       // a dollar limit that cannot be checked: the price is unknown
  std::int64_t retry_after_s = 0;  // rpm/tpm: seconds until enough of the minute has passed
};

class Ledger {
 public:
  struct Tuple;
  struct Ticket {
    Tuple* tuple = nullptr;
    Reservation reserved;
    std::int64_t admitted_ms = 0;     // the request's (and its row's) time
    std::int64_t reserved_units = 0;  // what admission added to the tuple, in picodollars
  };
  struct Admission {
    std::optional<Block> block;  // the first limit the request would cross
    std::optional<Ticket> ticket;  // set when admitted (or forced through)
  };

  Ledger();
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Past requests (any order).
  void seed(std::vector<SpendSample> samples, const std::function<std::string(std::string_view)>& model_key);

  // Checks every applicable entry of the policy; reserves when nothing blocks or `force`.
  Admission admit(const Policy& policy, const RequestScope& scope, const Reservation& own, std::int64_t now_ms,
                  std::int64_t cycle_start_ms, bool force);

  // Replaces the ticket's reservation by what the request really used; the spend counts at the
  // request's start, the time of its row.
  void settle(const Ticket& ticket, std::optional<double> cost_usd, std::int64_t tokens, std::int64_t now_ms);

  // Gives back the reservation of a call that was not sent after all (refused elsewhere).
  void release(const Ticket& ticket);

  // Spend of every active dollar entry: {"<label> <window>": {...}}.
  nlohmann::json scope_spend(const Policy& policy, std::int64_t now_ms, std::int64_t cycle_start_ms);

 private:
  Tuple& tuple_for(const std::string& provider, const std::string& model_key, const std::optional<std::string>& project);
  void add_spend(Tuple& t, std::int64_t time_ms, std::optional<double> cost, std::int64_t known_rows = 0,
                 std::int64_t unknown_rows = 0);
  struct Sums {
    std::int64_t units = 0;  // picodollars
    std::int64_t known = 0, unknown = 0;
    std::int64_t reserved = 0;
  };
  Sums window_sums(const LimitEntry& e, std::int64_t now_ms, std::int64_t cycle_start_ms);

  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::unique_ptr<Tuple>> tuples_;
};

}  // namespace tarn::proxy
