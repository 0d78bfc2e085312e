#include "agents/codex_rate_limits.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarn::backend::agents {
namespace {

using nlohmann::json;

const json* member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<double> number(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<json> window(const json* raw, std::int64_t captured_ms) {
  if (!raw || !raw->is_object()) return std::nullopt;
  const auto used = number(member(*raw, "used_percent"));
  if (!used || *used < 0 || *used > 100) return std::nullopt;
  json w = {{"used_percent", *used}};
  if (auto m = number(member(*raw, "window_minutes")); m && *m > 0) w["window_minutes"] = *m;
  if (auto r = number(member(*raw, "resets_at")); r && *r > 0) {
    w["resets_at"] = *r;
    w["reset_projected"] = false;
  } else if (auto in = number(member(*raw, "resets_in_seconds")); in && *in >= 0) {
    w["resets_at"] = std::floor(static_cast<double>(captured_ms) / 1000.0 + *in);
    w["reset_projected"] = true;
  }
  return w;
}

void copy_text(const json& from, json& to, const char* key) {
  if (const json* v = member(from, key); v && v->is_string() && !v->get<std::string>().empty()) to[key] = *v;
}

json normalise_limits(const json& raw, std::int64_t captured_ms) {
  json out = json::object();
  if (auto p = window(member(raw, "primary"), captured_ms)) out["primary"] = *p;
  if (auto s = window(member(raw, "secondary"), captured_ms)) out["secondary"] = *s;
  for (const char* key : {"limit_id", "limit_name", "plan_type", "rate_limit_reached_type"}) copy_text(raw, out, key);
  if (const json* credits = member(raw, "credits"); credits && credits->is_object()) {
    if (const json* v = member(*credits, "reset_credits_available"); v && v->is_number_integer()) out["reset_credits_available"] = *v;
  }
  if (const json* v = member(raw, "ordinary_usage_allowed"); v && v->is_boolean()) out["ordinary_usage_allowed"] = *v;
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_iso_ms(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const std::string t(text.substr(0, 64));
  int consumed = 0;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970) return std::nullopt;
  std::size_t i = static_cast<std::size_t>(consumed);
  int millis = 0;
  if (i < t.size() && t[i] == '.') {
    int digits = 0;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits)
      if (digits < 3) millis = millis * 10 + (t[i] - '0');
    for (; digits < 3 && digits > 0; ++digits) millis *= 10;
  }
  long offset_s = 0;
  const std::string zone = t.substr(i);
  if (zone == "Z" || zone == "+00:00" || zone.empty()) {
    offset_s = 0;
  } else {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || std::sscanf(zone.c_str() + 1, "%2d:%2d", &oh, &om) != 2)
      return std::nullopt;
    offset_s = (zone[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::time_t secs = timegm(&tm);
  if (secs < 0) return std::nullopt;
  return (static_cast<std::int64_t>(secs) - offset_s) * 1000 + millis;
}

std::optional<CodexSnapshot> parse_codex_line(std::string_view line) {
  if (line.find("rate_limits") == std::string_view::npos) return std::nullopt;  // cheap skip
  json doc = json::parse(line.begin(), line.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const json* payload = member(doc, "payload");
  const json* limits = payload ? member(*payload, "rate_limits") : nullptr;
  if (!limits) limits = member(doc, "rate_limits");
  if (!limits || !limits->is_object()) return std::nullopt;
  const json* stamp = member(doc, "timestamp");
  if (!stamp || !stamp->is_string()) return std::nullopt;
  const auto ms = parse_iso_ms(stamp->get<std::string>());
  if (!ms) return std::nullopt;
  json out = normalise_limits(*limits, *ms);
  if (!out.contains("primary") && !out.contains("secondary")) return std::nullopt;
  return CodexSnapshot{*ms, std::move(out)};
}

}  // namespace tarn::backend::agents
