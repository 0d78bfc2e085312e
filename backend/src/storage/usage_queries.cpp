#include "storage/usage_queries.hpp"

#include "storage/schema.hpp"

#include <cstdint>

namespace tarn::backend {
namespace {

constexpr const char* kRowColumns =
    "id, time_ms, mode, source, capture, provider, model, project, input_tokens, output_tokens,"
    " cached_input_tokens, cache_creation_tokens, cost_usd, cost_partial, cost_estimated, latency_ms, status,"
    " blocked, observed, block_reason, endpoint";

UsageRow read_row(const Statement& st) {
  UsageRow r;
  r.id = st.int64(0);
  r.time_ms = st.int64(1);
  r.mode = parse_mode(st.text(2)).value_or(Mode::live);
  r.source = parse_source(st.text(3)).value_or(Source::api);
  r.capture = parse_capture_method(st.text(4)).value_or(CaptureMethod::legacy_unknown);
  r.provider = st.text(5);
  r.model = st.text(6);
  if (!st.is_null(7)) r.project = st.text(7);
  r.input_tokens = st.int64(8);
  r.output_tokens = st.int64(9);
  r.cached_input_tokens = st.int64(10);
  r.cache_creation_tokens = st.int64(11);
  if (!st.is_null(12)) r.cost_usd = st.real(12);
  r.cost_partial = st.int64(13) != 0;
  r.cost_estimated = st.int64(14) != 0;
  r.latency_ms = st.int64(15);
  r.status = static_cast<int>(st.int64(16));
  r.blocked = st.int64(17) != 0;
  r.observed = st.int64(18) != 0;
  r.block_reason = st.text(19);
  r.endpoint = st.text(20);
  return r;
}

Agg read_agg(const Statement& st, int first) {
  Agg a;
  a.requests = st.int64(first);
  a.input_tokens = st.int64(first + 1);
  a.output_tokens = st.int64(first + 2);
  a.cached_input_tokens = st.int64(first + 3);
  a.cache_creation_tokens = st.int64(first + 4);
  a.cost_known = st.real(first + 5);
  a.known_rows = st.int64(first + 6);
  a.unknown_rows = st.int64(first + 7);
  a.partial_rows = st.int64(first + 8);
  a.blocked_rows = st.int64(first + 9);
  a.latency_sum = st.int64(first + 10);
  return a;
}

std::int64_t bucket_ceil(std::int64_t ms, std::int64_t size) {
  const std::int64_t f = bucket_floor(ms, size);
  return f == ms ? f : f + size;
}

}  // namespace

void Agg::add(const Agg& o) {
  requests += o.requests;
  input_tokens += o.input_tokens;
  output_tokens += o.output_tokens;
  cached_input_tokens += o.cached_input_tokens;
  cache_creation_tokens += o.cache_creation_tokens;
  cost_known += o.cost_known;
  known_rows += o.known_rows;
  unknown_rows += o.unknown_rows;
  partial_rows += o.partial_rows;
  blocked_rows += o.blocked_rows;
  latency_sum += o.latency_sum;
}

UsageQueries::UsageQueries(const std::string& db_path) : db_(db_path) {}

void UsageQueries::raw_groups(std::map<GroupKey, Agg>& out, Mode mode, Source source, std::int64_t start,
                              std::int64_t end) {
  if (end <= start) return;
  auto st = db_.cached(
      "SELECT provider, model, COALESCE(project, ''), COUNT(*), SUM(input_tokens), SUM(output_tokens),"
      " SUM(cached_input_tokens), SUM(cache_creation_tokens),"
      " SUM(CASE WHEN blocked = 0 AND cost_usd IS NOT NULL THEN cost_usd ELSE 0 END),"
      " SUM(blocked = 0 AND cost_usd IS NOT NULL), SUM(blocked = 0 AND cost_usd IS NULL),"
      " SUM(blocked = 0 AND cost_usd IS NOT NULL AND cost_partial <> 0), SUM(blocked <> 0), SUM(latency_ms)"
      " FROM usage_rows WHERE mode = ? AND source = ? AND time_ms >= ? AND time_ms < ? GROUP BY 1, 2, 3");
  st.bind(1, to_string(mode)).bind(2, to_string(source)).bind(3, start).bind(4, end);
  while (st.step()) out[GroupKey{st.text(0), st.text(1), st.text(2)}].add(read_agg(st, 3));
}

void UsageQueries::bucket_groups(std::map<GroupKey, Agg>& out, bool daily, Mode mode, Source source,
                                 std::int64_t start, std::int64_t end) {
  if (end <= start) return;
  auto st = db_.cached(daily ? "SELECT provider, model, project, SUM(requests), SUM(input_tokens), SUM(output_tokens),"
                                " SUM(cached_input_tokens), SUM(cache_creation_tokens), SUM(cost_known), SUM(known_rows),"
                                " SUM(unknown_rows), SUM(partial_rows), SUM(blocked_rows), SUM(latency_sum)"
                                " FROM usage_daily WHERE mode = ? AND source = ? AND day_ms >= ? AND day_ms < ? GROUP BY 1, 2, 3"
                              : "SELECT provider, model, project, SUM(requests), SUM(input_tokens), SUM(output_tokens),"
                                " SUM(cached_input_tokens), SUM(cache_creation_tokens), SUM(cost_known), SUM(known_rows),"
                                " SUM(unknown_rows), SUM(partial_rows), SUM(blocked_rows), SUM(latency_sum)"
                                " FROM usage_hourly WHERE mode = ? AND source = ? AND hour_ms >= ? AND hour_ms < ? GROUP BY 1, 2, 3");
  st.bind(1, to_string(mode)).bind(2, to_string(source)).bind(3, start).bind(4, end);
  while (st.step()) out[GroupKey{st.text(0), st.text(1), st.text(2)}].add(read_agg(st, 3));
}

void UsageQueries::hour_level(std::map<GroupKey, Agg>& out, Mode mode, Source source, std::int64_t start,
                              std::int64_t end) {
  if (end <= start) return;
  const std::int64_t inner_start = bucket_ceil(start, kHourMs);
  const std::int64_t inner_end = hour_floor(end);
  if (inner_start >= inner_end) {
    raw_groups(out, mode, source, start, end);
    return;
  }
  raw_groups(out, mode, source, start, inner_start);
  bucket_groups(out, false, mode, source, inner_start, inner_end);
  raw_groups(out, mode, source, inner_end, end);
}

std::map<GroupKey, Agg> UsageQueries::groups(Mode mode, Source source, std::int64_t start_ms, std::int64_t end_ms) {
  std::lock_guard lock(mu_);
  std::map<GroupKey, Agg> out;
  // Whole UTC days from the daily buckets, whole hours from the hourly ones, the rest from rows.
  const std::int64_t day_start = bucket_ceil(start_ms, kDayMs);
  const std::int64_t day_end = day_floor(end_ms);
  if (day_start < day_end) {
    hour_level(out, mode, source, start_ms, day_start);
    bucket_groups(out, true, mode, source, day_start, day_end);
    hour_level(out, mode, source, day_end, end_ms);
  } else {
    hour_level(out, mode, source, start_ms, end_ms);
  }
  return out;
}

Agg UsageQueries::total(Mode mode, Source source, std::int64_t start_ms, std::int64_t end_ms) {
  Agg t;
  for (const auto& [k, a] : groups(mode, source, start_ms, end_ms)) t.add(a);
  return t;
}

std::map<std::int64_t, Agg> UsageQueries::hourly(Mode mode, Source source, std::int64_t start_ms,
                                                 std::int64_t end_ms, const std::string& provider) {
  std::lock_guard lock(mu_);
  std::map<std::int64_t, Agg> out;
  auto st = db_.cached(
      "SELECT hour_ms, SUM(requests), SUM(input_tokens), SUM(output_tokens), SUM(cached_input_tokens),"
      " SUM(cache_creation_tokens), SUM(cost_known), SUM(known_rows), SUM(unknown_rows), SUM(partial_rows),"
      " SUM(blocked_rows), SUM(latency_sum) FROM usage_hourly"
      " WHERE mode = ? AND source = ? AND hour_ms >= ? AND hour_ms < ? AND (? = '' OR provider = ?)"
      " GROUP BY 1 ORDER BY 1");
  st.bind(1, to_string(mode)).bind(2, to_string(source)).bind(3, hour_floor(start_ms)).bind(4, end_ms);
  st.bind(5, provider).bind(6, provider);
  while (st.step()) out[st.int64(0)] = read_agg(st, 1);
  return out;
}

std::vector<UsageRow> UsageQueries::recent(Mode mode, bool any_source, Source source, int count) {
  std::lock_guard lock(mu_);
  std::vector<UsageRow> out;
  // Two statements rather than "(? OR source = ?)", so that each walks its index backwards
  // instead of sorting every row of the mode.
  auto st = any_source
                ? db_.cached(std::string("SELECT ") + kRowColumns +
                              " FROM usage_rows WHERE mode = ? ORDER BY time_ms DESC, id DESC LIMIT ?")
                : db_.cached(std::string("SELECT ") + kRowColumns +
                              " FROM usage_rows WHERE mode = ? AND source = ? ORDER BY time_ms DESC, id DESC LIMIT ?");
  st.bind(1, to_string(mode));
  if (any_source) {
    st.bind(2, count);
  } else {
    st.bind(2, to_string(source)).bind(3, count);
  }
  while (st.step()) out.push_back(read_row(st));
  return out;
}

std::vector<UsageQueries::SpendRow> UsageQueries::spend_since(Mode mode, Source source, std::int64_t since_ms) {
  std::lock_guard lock(mu_);
  std::vector<SpendRow> out;
  raw_spend(out, mode, source, since_ms, INT64_MAX);
  return out;
}

void UsageQueries::raw_spend(std::vector<SpendRow>& out, Mode mode, Source source, std::int64_t from_ms,
                             std::int64_t to_ms) {
  auto st = db_.cached(
      "SELECT time_ms, provider, model, project, cost_usd,"
      " input_tokens + output_tokens + cached_input_tokens + cache_creation_tokens"
      " FROM usage_rows WHERE mode = ? AND source = ? AND time_ms >= ? AND time_ms < ? AND blocked = 0"
      " ORDER BY time_ms");
  st.bind(1, to_string(mode)).bind(2, to_string(source)).bind(3, from_ms).bind(4, to_ms);
  while (st.step()) {
    SpendRow r;
    r.time_ms = st.int64(0);
    r.provider = st.text(1);
    r.model = st.text(2);
    if (!st.is_null(3)) r.project = st.text(3);
    if (!st.is_null(4)) r.cost_usd = st.real(4);
    r.tokens = st.int64(5);
    out.push_back(std::move(r));
  }
}

std::vector<UsageQueries::SpendRow> UsageQueries::spend_summary_since(Mode mode, Source source, std::int64_t since_ms,
                                                                      std::int64_t raw_from_ms) {
  const std::int64_t first_whole_hour = hour_floor(since_ms) + kHourMs;
  raw_from_ms = std::max(hour_floor(raw_from_ms), first_whole_hour);
  std::lock_guard lock(mu_);
  std::vector<SpendRow> out;
  // The hour holding since_ms is read row by row: part of it lies outside.
  raw_spend(out, mode, source, since_ms, first_whole_hour);
  auto st = db_.cached(
      "SELECT hour_ms, provider, model, project, cost_known, known_rows, unknown_rows,"
      " input_tokens + output_tokens + cached_input_tokens + cache_creation_tokens"
      " FROM usage_hourly WHERE mode = ? AND source = ? AND hour_ms >= ? AND hour_ms < ?"
      " AND known_rows + unknown_rows > 0 ORDER BY hour_ms");
  st.bind(1, to_string(mode)).bind(2, to_string(source)).bind(3, first_whole_hour).bind(4, raw_from_ms);
  while (st.step()) {
    SpendRow r;
    r.time_ms = st.int64(0) + kHourMs - 60'000;
    r.provider = st.text(1);
    r.model = st.text(2);
    if (!st.text(3).empty()) r.project = st.text(3);
    r.known_rows = st.int64(5);
    r.unknown_rows = st.int64(6);
    if (r.known_rows > 0) r.cost_usd = st.real(4);
    r.tokens = st.int64(7);
    out.push_back(std::move(r));
  }
  raw_spend(out, mode, source, raw_from_ms, INT64_MAX);
  return out;
}

std::int64_t UsageQueries::row_count() {
  std::lock_guard lock(mu_);
  auto st = db_.cached("SELECT COUNT(*) FROM usage_rows");
  return st.step() ? st.int64(0) : 0;
}

}  // namespace tarn::backend
