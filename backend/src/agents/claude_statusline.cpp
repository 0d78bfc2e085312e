#include "agents/claude_statusline.hpp"

#include <cmath>

#include "http/route_json.hpp"

namespace tarn::backend::agents {
namespace {

using nlohmann::json;

// One window; `bad` is set when the window is present but unusable.
std::optional<json> window(const json& limits, const char* key, int minutes, bool& bad) {
  auto it = limits.find(key);
  if (it == limits.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    bad = true;
    return std::nullopt;
  }
  const json& w = *it;
  auto used = w.find("used_percentage");
  if (used == w.end()) used = w.find("used_percent");
  if (used == w.end() || !used->is_number() || !std::isfinite(used->get<double>()) || used->get<double>() < 0 ||
      used->get<double>() > 100) {
    bad = true;
    return std::nullopt;
  }
  json out = {{"used_percent", used->get<double>()}, {"window_minutes", minutes}, {"reset_projected", false}};
  if (auto r = w.find("resets_at"); r != w.end()) {
    if (r->is_number() && std::isfinite(r->get<double>()) && r->get<double>() > 0) out["resets_at"] = r->get<double>();
    else if (r->is_string() && r->get<std::string>().size() > kMaxResetText) bad = true;
    else if (r->is_string() && !r->get<std::string>().empty()) out["resets_at"] = *r;
  }
  return out;
}

}  // namespace

std::optional<StatuslinePush> parse_statusline_push(std::string_view body, std::string& error) {
  // Nesting bounded as for every other body (64 levels), before anything walks it.
  std::string refusal;
  auto parsed = parse_json_object(std::string(body), refusal);
  if (!parsed) {
    error = refusal.find("nests deeper") != std::string::npos
                ? refusal
                : "The status-line push must be the JSON object Claude Code hands its status line.";
    return std::nullopt;
  }
  const json& doc = *parsed;
  StatuslinePush push;
  if (auto v = doc.find("version"); v != doc.end() && v->is_string()) {
    // Kept and answered by /agents/usage, so bounded like every kept text.
    if (v->get<std::string>().size() > kMaxVersionText) {
      error = "version must be at most " + std::to_string(kMaxVersionText) + " characters.";
      return std::nullopt;
    }
    if (!v->get<std::string>().empty()) push.writer = "claude-code " + v->get<std::string>();
  }
  auto limits = doc.find("rate_limits");
  if (limits == doc.end() || limits->is_null()) return push;
  if (!limits->is_object()) {
    error = "rate_limits must be an object.";
    return std::nullopt;
  }
  bool bad = false;
  push.five_hour = window(*limits, "five_hour", 300, bad);
  push.seven_day = window(*limits, "seven_day", 10080, bad);
  if (bad) {
    error = "rate_limits holds a window without a used percentage between 0 and 100, or a resets_at text over " +
            std::to_string(kMaxResetText) + " characters.";
    return std::nullopt;
  }
  return push;
}

void StatuslineStore::accept(const StatuslinePush& push, std::int64_t now_ms, const std::string& shim_version) {
  auto stamp = [now_ms](json w) {
    w["source_class"] = kStatuslineSourceClass;
    w["source_seen_at"] = now_ms;
    return w;
  };
  if (push.five_hour) five_hour_ = stamp(*push.five_hour);
  if (push.seven_day) seven_day_ = stamp(*push.seven_day);
  seen_at_ms_ = now_ms;
  if (!push.writer.empty()) writer_ = push.writer;
  if (!shim_version.empty()) shim_version_ = shim_version;
}

json StatuslineStore::entry() const {
  json e = {{"source_class", kStatuslineSourceClass}};
  if (seen_at_ms_ == 0) {
    e["status"] = "unavailable";
    e["reason"] = "no_statusline_push_yet";
    return e;
  }
  e["source_seen_at"] = seen_at_ms_;
  if (!writer_.empty()) e["writer"] = writer_;
  if (!shim_version_.empty()) e["shim_version"] = shim_version_;
  if (!five_hour_ && !seven_day_) {
    e["status"] = "unavailable";
    e["reason"] = "statusline_without_rate_limits";
    return e;
  }
  e["status"] = "ok";
  if (five_hour_) e["five_hour"] = *five_hour_;
  if (seven_day_) e["seven_day"] = *seven_day_;
  return e;
}

}  // namespace tarn::backend::agents
