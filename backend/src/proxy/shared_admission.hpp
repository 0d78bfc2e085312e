#pragma once
// The hook through which limits shared by several machines are admitted and settled outside
// this process. Without one (the default) the local ledger alone decides. The proxy asks it
// only after the local ledger admitted a call, so a shared limit is also held to this
// machine's own spend, and it never waits for it on the event loop: the verdict comes back
// through a callback.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proxy/ledger.hpp"
#include "proxy/policy.hpp"
#include "storage/usage_row.hpp"

namespace tarn::proxy {

struct SharedRequest {
  std::vector<const LimitEntry*> entries;  // the shared entries that apply, in policy order
  RequestScope scope;
  Reservation own;
  std::int64_t now_ms = 0;
  std::int64_t cycle_start_ms = 0;
  bool force = false;  // reserve even when a limit blocks (the flight rule only observes)
};

struct SharedVerdict {
  enum class Outcome {
    admitted,     // reserved on every shared limit
    blocked,      // a shared limit blocks; `block` says which
    unreachable,  // the shared ledger could not be asked; `message` is the refusal text
    local,        // could not be asked, and the user chose to admit against the local ledger
  };
  Outcome outcome = Outcome::admitted;
  std::optional<Block> block;  // blocked, or admitted by force past a block
  std::string reservation;     // what settle() must name; empty when nothing was reserved
  std::string message;
};

class SharedAdmission {
 public:
  virtual ~SharedAdmission() = default;

  // The entries of `policy` that apply to `scope` and are shared; empty when none (the call is
  // then the local ledger's alone). Cheap, no I/O.
  virtual std::vector<const LimitEntry*> shared_entries(const Policy& policy, const RequestScope& scope) = 0;

  // Calls `done` once, on a thread of the implementation.
  virtual void admit(SharedRequest request, std::function<void(SharedVerdict)> done) = 0;

  // Every row the proxy produces, with the reservation it settles (empty when none). Queues
  // only: never blocks.
  virtual void settle(const std::string& reservation, const backend::UsageRow& row, std::int64_t tokens,
                      std::int64_t settled_ms) = 0;

  // Gives back a reservation whose call was never sent. Queues only.
  virtual void release(const std::string& reservation) = 0;
};

}  // namespace tarn::proxy
