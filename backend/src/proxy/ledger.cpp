#include "proxy/ledger.hpp"

#include <algorithm>

namespace tarn::proxy {

namespace {
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMinutes = 60, kDayMinutes = 1440, kRollingMonthMinutes = 30 * 1440;
enum WindowIndex { kHour, kDay, kMonth, kCycle, kWindows };
constexpr double kEpsilon = 1e-9;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

struct Ledger::Tuple {
  std::string provider, model_key;
  std::optional<std::string> project;
  struct Bin {
    std::int64_t minute;
    double usd;
    std::int64_t known, unknown;
  };
  struct Sum {
    std::size_t front = 0;          // first bin inside the window
    std::int64_t start = INT64_MIN; // first minute inside the window when last advanced
    double usd = 0;
    std::int64_t known = 0, unknown = 0;
  };
  struct Second {
    std::int64_t second = INT64_MIN;
    std::int64_t requests = 0, tokens = 0;
  };
  std::deque<Bin> bins;
  std::array<Sum, kWindows> sums{};
  std::array<Second, 60> seconds{};
  double reserved_usd = 0;
  std::int64_t reserved_tokens = 0;

  void advance(Sum& s, std::int64_t start_minute) {
    if (start_minute < s.start) {  // window start moved back: recount from every kept bin
      s = Sum{};
      for (const Bin& b : bins) {
        s.usd += b.usd;
        s.known += b.known;
        s.unknown += b.unknown;
      }
    }
    while (s.front < bins.size() && bins[s.front].minute < start_minute) {
      s.usd -= bins[s.front].usd;
      s.known -= bins[s.front].known;
      s.unknown -= bins[s.front].unknown;
      ++s.front;
    }
    s.start = start_minute;
    if (s.usd < 0) s.usd = 0;  // float drift
  }

  void advance_all(std::int64_t now_ms, std::int64_t cycle_start_ms) {
    std::int64_t now_min = floor_div(now_ms, kMinuteMs);
    advance(sums[kHour], now_min - kHourMinutes + 1);
    advance(sums[kDay], now_min - kDayMinutes + 1);
    advance(sums[kMonth], now_min - kRollingMonthMinutes + 1);
    advance(sums[kCycle], floor_div(cycle_start_ms, kMinuteMs));
    // Drop bins no window needs any more.
    std::size_t keep_from = std::min(sums[kMonth].front, sums[kCycle].front);
    if (keep_from > 0) {
      bins.erase(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(keep_from));
      for (Sum& s : sums) s.front -= std::min(s.front, keep_from);
    }
  }

  std::pair<std::int64_t, std::int64_t> last_minute(std::int64_t now_ms) const {
    std::int64_t now_s = floor_div(now_ms, 1000), req = 0, tok = 0;
    for (const Second& s : seconds)
      if (s.second > now_s - 60 && s.second <= now_s) {
        req += s.requests;
        tok += s.tokens;
      }
    return {req, tok};
  }

  Second& second_slot(std::int64_t time_ms) {
    std::int64_t sec = floor_div(time_ms, 1000);
    Second& s = seconds[static_cast<std::size_t>(((sec % 60) + 60) % 60)];
    if (s.second != sec) s = Second{sec, 0, 0};
    return s;
  }
};

Ledger::Ledger() = default;
Ledger::~Ledger() = default;

Ledger::Tuple& Ledger::tuple_for(const std::string& provider, const std::string& model_key,
                                 const std::optional<std::string>& project) {
  auto key = std::make_tuple(provider, model_key, project ? "p:" + *project : std::string());
  auto it = tuples_.find(key);
  if (it != tuples_.end()) return *it->second;
  auto t = std::make_unique<Tuple>();
  t->provider = provider;
  t->model_key = model_key;
  t->project = project;
  return *tuples_.emplace(std::move(key), std::move(t)).first->second;
}

void Ledger::add_spend(Tuple& t, std::int64_t time_ms, std::optional<double> cost, std::int64_t tokens,
                       bool count_request, std::int64_t known_rows, std::int64_t unknown_rows) {
  std::int64_t minute = floor_div(time_ms, kMinuteMs);
  if (t.bins.empty() || t.bins.back().minute < minute) t.bins.push_back({minute, 0, 0, 0});
  // A late settlement lands in the newest bin; the error is at most the request's duration.
  Tuple::Bin& bin = t.bins.back();
  double usd = cost.value_or(0);
  std::int64_t known = cost ? 1 : 0, unknown = cost ? 0 : 1;
  if (known_rows > 0 || unknown_rows > 0) {
    known = known_rows;
    unknown = unknown_rows;
  }
  bin.usd += usd;
  bin.known += known;
  bin.unknown += unknown;
  for (Tuple::Sum& s : t.sums) {
    if (bin.minute < s.start) continue;
    s.usd += usd;
    s.known += known;
    s.unknown += unknown;
  }
  Tuple::Second& sec = t.second_slot(time_ms);
  if (count_request) sec.requests += 1;
  sec.tokens += tokens;
}

void Ledger::seed(std::vector<SpendSample> samples, const std::function<std::string(std::string_view)>& model_key) {
  std::sort(samples.begin(), samples.end(), [](const SpendSample& a, const SpendSample& b) { return a.time_ms < b.time_ms; });
  std::lock_guard lock(mu_);
  for (const SpendSample& s : samples) {
    Tuple& t = tuple_for(s.provider, model_key(s.model), s.project);
    add_spend(t, s.time_ms, s.cost_usd, s.tokens, true, s.known_rows, s.unknown_rows);
  }
}

Ledger::Sums Ledger::window_sums(const LimitEntry& e, std::int64_t now_ms, std::int64_t cycle_start_ms) {
  Sums out;
  int index = e.window == Window::hourly ? kHour : e.window == Window::daily ? kDay : e.window == Window::monthly ? kMonth : kCycle;
  for (auto& [key, tp] : tuples_) {
    Tuple& t = *tp;
    RequestScope scope{t.provider, {}, t.model_key, t.project};
    if (!entry_applies(e, scope)) continue;
    t.advance_all(now_ms, cycle_start_ms);
    const Tuple::Sum& s = t.sums[static_cast<std::size_t>(index)];
    out.usd += s.usd;
    out.known += s.known;
    out.unknown += s.unknown;
    out.reserved += t.reserved_usd;
  }
  return out;
}

Ledger::Admission Ledger::admit(const Policy& policy, const RequestScope& scope, const Reservation& own,
                                std::int64_t now_ms, std::int64_t cycle_start_ms, bool force) {
  std::lock_guard lock(mu_);
  Admission result;
  for (const LimitEntry& e : policy.entries) {
    if (!entry_applies(e, scope)) continue;
    Block b{&e, 0, 0, 0};
    bool blocked = false;
    if (e.unit == Unit::dollars) {
      Sums s = window_sums(e, now_ms, cycle_start_ms);
      b.used = s.usd;
      b.reserved = s.reserved;
      b.own = own.usd;
      blocked = s.usd >= e.limit - kEpsilon || s.usd + s.reserved + own.usd > e.limit + kEpsilon;
      // An enforced dollar limit cannot admit a call of unknown cost: any number of them
      // would pass it.
      if (!blocked && !own.priced) blocked = b.unpriced = true;
    } else {
      std::int64_t req = 0, tok = 0, reserved_tok = 0;
      std::array<std::int64_t, 60> slot_req{}, slot_tok{};  // by age in seconds, oldest last
      const std::int64_t now_s = floor_div(now_ms, 1000);
      for (auto& [key, tp] : tuples_) {
        RequestScope ts{tp->provider, {}, tp->model_key, tp->project};
        if (!entry_applies(e, ts)) continue;
        auto [r, t] = tp->last_minute(now_ms);
        req += r;
        tok += t;
        reserved_tok += tp->reserved_tokens;
        for (const Tuple::Second& sec : tp->seconds)
          if (sec.second > now_s - 60 && sec.second <= now_s) {
            slot_req[static_cast<std::size_t>(now_s - sec.second)] += sec.requests;
            slot_tok[static_cast<std::size_t>(now_s - sec.second)] += sec.tokens;
          }
      }
      // The oldest counted second leaves the window first: wait until enough has left.
      auto retry_after = [&](const std::array<std::int64_t, 60>& slots, double excess) -> std::int64_t {
        double freed = 0;
        for (std::size_t age = 60; age-- > 0;) {
          freed += static_cast<double>(slots[age]);
          if (freed >= excess - kEpsilon) {
            const std::int64_t free_at_ms = (now_s - static_cast<std::int64_t>(age) + 60) * 1000;
            return std::max<std::int64_t>(1, (free_at_ms - now_ms + 999) / 1000);
          }
        }
        return 60;
      };
      if (e.unit == Unit::rpm) {
        b.used = static_cast<double>(req);
        b.own = 1;
        blocked = static_cast<double>(req) + 1 > e.limit + kEpsilon;
        if (blocked) b.retry_after_s = retry_after(slot_req, static_cast<double>(req) + 1 - e.limit);
      } else {
        b.used = static_cast<double>(tok);
        b.reserved = static_cast<double>(reserved_tok);
        b.own = static_cast<double>(own.tokens);
        blocked = b.used >= e.limit - kEpsilon || b.used + b.reserved + b.own > e.limit + kEpsilon;
        if (blocked) b.retry_after_s = retry_after(slot_tok, std::max(b.used + b.reserved + b.own - e.limit, 1.0));
      }
    }
    if (blocked) {
      result.block = b;
      break;
    }
  }
  if (result.block && !force) return result;
  Tuple& t = tuple_for(scope.provider, scope.model_key, scope.project);
  t.reserved_usd += own.usd;
  t.reserved_tokens += own.tokens;
  t.second_slot(now_ms).requests += 1;
  result.ticket = Ticket{&t, own, now_ms};
  return result;
}

void Ledger::release(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  Tuple& t = *ticket.tuple;
  t.reserved_usd = std::max(0.0, t.reserved_usd - ticket.reserved.usd);
  t.reserved_tokens = std::max<std::int64_t>(0, t.reserved_tokens - ticket.reserved.tokens);
  // A call never sent is no request of the minute (unless its second has already gone by).
  const std::int64_t second = floor_div(ticket.admitted_ms, 1000);
  Tuple::Second& sec = t.seconds[static_cast<std::size_t>(((second % 60) + 60) % 60)];
  if (sec.second == second && sec.requests > 0) --sec.requests;
}

void Ledger::settle(const Ticket& ticket, std::optional<double> cost_usd, std::int64_t tokens, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  Tuple& t = *ticket.tuple;
  t.reserved_usd = std::max(0.0, t.reserved_usd - ticket.reserved.usd);
  t.reserved_tokens = std::max<std::int64_t>(0, t.reserved_tokens - ticket.reserved.tokens);
  add_spend(t, now_ms, cost_usd, tokens, false);
}

nlohmann::json Ledger::scope_spend(const Policy& policy, std::int64_t now_ms, std::int64_t cycle_start_ms) {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const LimitEntry& e : policy.entries) {
    if (e.unit != Unit::dollars || e.legacy_budget) continue;
    Sums s = window_sums(e, now_ms, cycle_start_ms);
    std::string window = e.window == Window::cycle ? "tarn_month" : e.window == Window::monthly ? "rolling_30_days"
                         : e.window == Window::daily ? "rolling_24_hours" : "rolling_60_minutes";
    nlohmann::json item{{"spend_usd", s.usd}, {"known_rows", s.known}, {"unknown_rows", s.unknown},
                        {"partial", s.unknown > 0}, {"window", window}, {"limit", e.limit},
                        {"in_flight_reserved_usd", s.reserved}};
    item["provider"] = e.provider ? nlohmann::json(*e.provider) : nlohmann::json();
    item["model"] = e.model ? nlohmann::json(*e.model) : nlohmann::json();
    item["project"] = e.project ? nlohmann::json(*e.project) : nlohmann::json();
    out[e.label + " " + std::string(window_name(e.window))] = std::move(item);
  }
  return out;
}

}  // namespace tarn::proxy
