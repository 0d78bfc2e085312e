#pragma once
// A shared ledger whose verdicts the test gives, one admission at a time; every dollar limit
// that applies is shared. An admission nobody answers waits for ever.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/shared_admission.hpp"

namespace tarn::proxy::testing {

class ScriptedShared final : public SharedAdmission {
 public:
  std::vector<const LimitEntry*> shared_entries(const Policy& policy, const RequestScope& scope) override {
    std::vector<const LimitEntry*> out;
    for (const LimitEntry& e : policy.entries)
      if (e.unit == Unit::dollars && entry_applies(e, scope)) out.push_back(&e);
    return out;
  }
  void admit(SharedRequest request, std::function<void(SharedVerdict)> done) override {
    std::lock_guard lock(mu_);
    jobs_.push_back({std::move(request), std::move(done)});
  }
  void settle(const std::string& reservation, const backend::UsageRow& row, std::int64_t, std::int64_t) override {
    std::lock_guard lock(mu_);
    if (!row.blocked) settled_.push_back(reservation);
  }
  void release(const std::string& reservation) override {
    std::lock_guard lock(mu_);
    released_.push_back(reservation);
  }

  std::size_t asked() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }
  // Answers admission `i`: admitted under `reservation`, or blocked by its first limit.
  void answer(std::size_t i, const std::string& reservation) {
    std::function<void(SharedVerdict)> done;
    SharedVerdict v;
    {
      std::lock_guard lock(mu_);
      done = std::move(jobs_.at(i).done);
      if (reservation.empty()) {
        v.outcome = SharedVerdict::Outcome::blocked;
        v.block = Block{jobs_[i].request.entries.at(0), 4.99, 0, jobs_[i].request.own.usd};
      } else {
        v.reservation = reservation;
      }
    }
    done(std::move(v));
  }
  std::vector<std::string> settled() {
    std::lock_guard lock(mu_);
    return settled_;
  }
  std::vector<std::string> released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  struct Job {
    SharedRequest request;
    std::function<void(SharedVerdict)> done;
  };
  std::mutex mu_;
  std::vector<Job> jobs_;
  std::vector<std::string> settled_, released_;
};

}  // namespace tarn::proxy::testing
