#include "proxy/ledger.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tarn::proxy {

namespace {
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 60 * kMinuteMs, kDayMs = 24 * kHourMs, kRollingMonthMs = 30 * kDayMs;
enum WindowIndex { kHour, kDay, kMonth, kCycle, kWindows };
constexpr double kEpsilon = 1e-9;
constexpr double kUnitsPerUsd = 1e12;  // picodollars: a token of the cheapest model is still many units

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Dollars to whole picodollars; a figure past any real spend saturates instead of overflowing.
std::int64_t to_units(double usd) {
  if (!(usd > 0)) return 0;
  constexpr double kMax = 9e18;
  const double u = usd * kUnitsPerUsd;
  return u < kMax ? std::llround(u) : static_cast<std::int64_t>(kMax);
}
double to_usd(std::int64_t units) { return static_cast<double>(units) / kUnitsPerUsd; }
}  // namespace

struct Ledger::Tuple {
  std::string provider, model_key;
  std::optional<std::string> project;
  // One settled row (or, from a summarised history, several rows of one instant), by time.
  struct Entry {  // 24 bytes: a long history holds a million of them
    std::int64_t time_ms;
    std::int64_t units;
    std::int32_t known, unknown;
  };
  struct Sum {
    std::size_t front = 0;          // first entry inside the window
    std::int64_t start = INT64_MIN; // window start (ms) when last advanced
    std::int64_t units = 0;
    std::int64_t known = 0, unknown = 0;
  };
  struct Second {
    std::int64_t second = INT64_MIN;
    std::int64_t requests = 0, tokens = 0;
  };
  std::deque<Entry> entries;
  std::array<Sum, kWindows> sums{};
  std::array<Second, 60> seconds{};
  std::int64_t reserved_units = 0;
  std::int64_t reserved_tokens = 0;

  // Windows hold the entries with start <= time, as "/stats" counts rows.
  void advance(Sum& s, std::int64_t start_ms) {
    if (start_ms < s.start) {  // window start moved back: recount from every kept entry
      s = Sum{};
      while (s.front < entries.size() && entries[s.front].time_ms < start_ms) ++s.front;
      for (std::size_t i = s.front; i < entries.size(); ++i) {
        s.units += entries[i].units;
        s.known += entries[i].known;
        s.unknown += entries[i].unknown;
      }
    }
    while (s.front < entries.size() && entries[s.front].time_ms < start_ms) {
      s.units -= entries[s.front].units;
      s.known -= entries[s.front].known;
      s.unknown -= entries[s.front].unknown;
      ++s.front;
    }
    s.start = start_ms;
  }

  void advance_all(std::int64_t now_ms, std::int64_t cycle_start_ms) {
    advance(sums[kHour], now_ms - kHourMs);
    advance(sums[kDay], now_ms - kDayMs);
    advance(sums[kMonth], now_ms - kRollingMonthMs);
    advance(sums[kCycle], cycle_start_ms);
    // Drop entries no window needs any more.
    std::size_t keep_from = std::min(sums[kMonth].front, sums[kCycle].front);
    if (keep_from > 0) {
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep_from));
      for (Sum& s : sums) s.front -= std::min(s.front, keep_from);
    }
  }

  // Inserts in time order (a settlement is usually the newest, so the search starts at the back).
  void insert(const Entry& e) {
    std::size_t at = entries.size();
    while (at > 0 && entries[at - 1].time_ms > e.time_ms) --at;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), e);
    for (Sum& s : sums) {
      if (at < s.front || (at == s.front && e.time_ms < s.start)) {
        ++s.front;  // before the window: not counted
        continue;
      }
      s.units += e.units;
      s.known += e.known;
      s.unknown += e.unknown;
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

void Ledger::add_spend(Tuple& t, std::int64_t time_ms, std::optional<double> cost, std::int64_t known_rows,
                       std::int64_t unknown_rows) {
  std::int64_t known = cost ? 1 : 0, unknown = cost ? 0 : 1;
  if (known_rows > 0 || unknown_rows > 0) {
    known = known_rows;
    unknown = unknown_rows;
  }
  constexpr std::int64_t kMaxRows = INT32_MAX;
  t.insert({time_ms, to_units(cost.value_or(0)), static_cast<std::int32_t>(std::min(known, kMaxRows)),
            static_cast<std::int32_t>(std::min(unknown, kMaxRows))});
}

void Ledger::seed(std::vector<SpendSample> samples, const std::function<std::string(std::string_view)>& model_key) {
  std::sort(samples.begin(), samples.end(), [](const SpendSample& a, const SpendSample& b) { return a.time_ms < b.time_ms; });
  std::lock_guard lock(mu_);
  // A long history names a few scopes a million times: each is resolved once.
  std::unordered_map<std::string, Tuple*> scopes;
  std::string name;
  for (const SpendSample& s : samples) {
    name.assign(s.provider).append(1, '\0').append(s.model).append(1, s.project ? '\1' : '\0').append(s.project.value_or(""));
    auto [it, fresh] = scopes.try_emplace(name, nullptr);
    if (fresh) it->second = &tuple_for(s.provider, model_key(s.model), s.project);
    Tuple& t = *it->second;
    add_spend(t, s.time_ms, s.cost_usd, s.known_rows, s.unknown_rows);
    Tuple::Second& sec = t.second_slot(s.time_ms);
    sec.requests += 1;
    sec.tokens += s.tokens;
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
    out.units += s.units;
    out.known += s.known;
    out.unknown += s.unknown;
    out.reserved += t.reserved_units;
  }
  return out;
}

Ledger::Admission Ledger::admit(const Policy& policy, const RequestScope& scope, const Reservation& own,
                                std::int64_t now_ms, std::int64_t cycle_start_ms, bool force) {
  const std::int64_t own_units = to_units(own.usd);
  std::lock_guard lock(mu_);
  Admission result;
  for (const LimitEntry& e : policy.entries) {
    if (!entry_applies(e, scope)) continue;
    if (own.free && e.unit == Unit::dollars) continue;  // costs nothing, so crosses no dollar limit
    Block b{&e, 0, 0, 0};
    bool blocked = false;
    if (e.unit == Unit::dollars) {
      Sums s = window_sums(e, now_ms, cycle_start_ms);
      const std::int64_t limit = to_units(e.limit);
      b.used = to_usd(s.units);
      b.reserved = to_usd(s.reserved);
      b.own = to_usd(own_units);
      blocked = s.units >= limit || s.units + s.reserved + own_units > limit;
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
  t.reserved_units += own_units;
  t.reserved_tokens += own.tokens;
  t.second_slot(now_ms).requests += 1;
  result.ticket = Ticket{&t, own, now_ms, own_units};
  return result;
}

void Ledger::release(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  Tuple& t = *ticket.tuple;
  t.reserved_units -= ticket.reserved_units;
  t.reserved_tokens -= ticket.reserved.tokens;
  // A call never sent is no request of the minute (unless its second has already gone by).
  const std::int64_t second = floor_div(ticket.admitted_ms, 1000);
  Tuple::Second& sec = t.seconds[static_cast<std::size_t>(((second % 60) + 60) % 60)];
  if (sec.second == second && sec.requests > 0) --sec.requests;
}

void Ledger::settle(const Ticket& ticket, std::optional<double> cost_usd, std::int64_t tokens, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  Tuple& t = *ticket.tuple;
  t.reserved_units -= ticket.reserved_units;
  t.reserved_tokens -= ticket.reserved.tokens;
  add_spend(t, ticket.admitted_ms, cost_usd);
  t.second_slot(now_ms).tokens += tokens;
}

nlohmann::json Ledger::scope_spend(const Policy& policy, std::int64_t now_ms, std::int64_t cycle_start_ms) {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const LimitEntry& e : policy.entries) {
    if (e.unit != Unit::dollars || e.legacy_budget) continue;
    Sums s = window_sums(e, now_ms, cycle_start_ms);
    std::string window = e.window == Window::cycle ? "tarn_month" : e.window == Window::monthly ? "rolling_30_days"
                         : e.window == Window::daily ? "rolling_24_hours" : "rolling_60_minutes";
    nlohmann::json item{{"spend_usd", to_usd(s.units)}, {"known_rows", s.known}, {"unknown_rows", s.unknown},
                        {"partial", s.unknown > 0}, {"window", window}, {"limit", e.limit},
                        {"in_flight_reserved_usd", to_usd(s.reserved)}};
    item["provider"] = e.provider ? nlohmann::json(*e.provider) : nlohmann::json();
    item["model"] = e.model ? nlohmann::json(*e.model) : nlohmann::json();
    item["project"] = e.project ? nlohmann::json(*e.project) : nlohmann::json();
    out[e.label + " " + std::string(window_name(e.window))] = std::move(item);
  }
  return out;
}

}  // namespace tarn::proxy
