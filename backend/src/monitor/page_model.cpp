#include "monitor/page_model.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarn::backend::monitor {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxText = 512;
constexpr std::size_t kMaxUrl = 2048;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

// Control characters would end up in the pages' tooltips and the copied handoff evidence.
std::string clean_text(const std::string& s, std::size_t max) {
  std::string out;
  out.reserve(std::min(s.size(), max));
  for (unsigned char c : s) {
    if (out.size() >= max) break;
    out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  }
  return out;
}

struct UrlParts {
  std::string host;
  std::string path;
};

std::optional<UrlParts> split_url(const std::string& url) {
  std::size_t start = 0;
  if (url.rfind("https://", 0) == 0) start = 8;
  else if (url.rfind("http://", 0) == 0) start = 7;
  else return std::nullopt;
  const std::size_t slash = url.find_first_of("/?#", start);
  UrlParts p;
  p.host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (p.host.empty() || p.host.find_first_of(" @\\") != std::string::npos) return std::nullopt;
  if (slash != std::string::npos && url[slash] == '/') {
    const std::size_t end = url.find_first_of("?#", slash);
    p.path = url.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
  } else {
    p.path = "/";
  }
  return p;
}

// The first two segments of the path: enough to tell a project route from a conversation.
std::string path_head(const std::string& path) {
  std::size_t cut = path.size();
  int seen = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && ++seen == 2) {
      cut = i;
      break;
    }
  }
  return path.substr(0, cut);
}

std::optional<std::string> string_field(const json& body, const char* key, std::size_t max, std::string& error) {
  if (!body.contains(key) || body[key].is_null()) return std::string();
  if (!body[key].is_string()) {
    error = std::string(key) + " must be a string";
    return std::nullopt;
  }
  return clean_text(body[key].get<std::string>(), max);
}

std::optional<bool> bool_field(const json& body, const char* key, std::string& error) {
  if (!body.contains(key) || body[key].is_null()) return false;
  if (!body[key].is_boolean()) {
    error = std::string(key) + " must be a boolean";
    return std::nullopt;
  }
  return body[key].get<bool>();
}

bool one_of(const std::string& v, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; });
}

// Keeps only the context evidence members the model reads, each checked.
std::optional<json> parse_context(const json& c, std::string& error) {
  if (c.is_null()) return json(nullptr);
  if (!c.is_object()) {
    error = "context must be an object";
    return std::nullopt;
  }
  json out = json::object();
  for (const char* key : {"estimated_tokens", "turn_count", "context_limit"}) {
    if (!c.contains(key) || c[key].is_null()) continue;
    if (!c[key].is_number() || !std::isfinite(c[key].get<double>()) || c[key].get<double>() < 0 ||
        c[key].get<double>() > 1e9) {
      error = std::string("context.") + key + " must be a non-negative number";
      return std::nullopt;
    }
    out[key] = static_cast<std::int64_t>(std::llround(c[key].get<double>()));
  }
  if (out.contains("context_limit") && out["context_limit"].get<std::int64_t>() == 0) out.erase("context_limit");
  for (const char* key : {"model", "source", "confidence", "band", "limit_notice"}) {
    if (!c.contains(key) || c[key].is_null()) continue;
    if (!c[key].is_string()) {
      error = std::string("context.") + key + " must be a string";
      return std::nullopt;
    }
    out[key] = clean_text(c[key].get<std::string>(), 160);
  }
  if (out.contains("band") && !one_of(out["band"].get<std::string>(), {"HANDOFF", "CONSIDER", "BUILDING", "CLEAR"})) {
    error = "context.band must be HANDOFF, CONSIDER, BUILDING or CLEAR";
    return std::nullopt;
  }
  if (out.contains("confidence") && !one_of(out["confidence"].get<std::string>(), {"low", "medium", "high"})) {
    error = "context.confidence must be low, medium or high";
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> band_of_ratio(std::optional<double> ratio) {
  if (!ratio) return std::nullopt;
  if (*ratio >= 0.8) return "HANDOFF";
  if (*ratio >= 0.6) return "CONSIDER";
  if (*ratio >= 0.35) return "BUILDING";
  return "CLEAR";
}

json or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

}  // namespace

bool valid_page_id(const std::string& id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), id_char);
}

ParsedReport parse_page_report(const json& body) {
  ParsedReport out;
  std::string& err = out.error;
  PageReport r;
  auto id = string_field(body, "page_id", 200, err);
  if (!id) return out;
  if (!valid_page_id(*id)) {
    err = "page_id must be 1 to 128 letters, digits or - _ : .";
    return out;
  }
  r.page_id = *id;
  auto provider = string_field(body, "provider", 40, err);
  if (!provider) return out;
  if (!one_of(*provider, {"chatgpt", "claude", "gemini"})) {
    err = "provider must be chatgpt, claude or gemini";
    return out;
  }
  r.provider = *provider;
  auto url = string_field(body, "url", kMaxUrl + 1, err);
  if (!url) return out;
  if (url->size() > kMaxUrl || !split_url(*url)) {
    err = "url must be an http or https address";
    return out;
  }
  r.url = *url;
  const struct {
    const char* key;
    std::string* into;
    std::size_t max;
  } texts[] = {{"title", &r.title, kMaxText},
               {"conversation_id", &r.conversation_id, 128},
               {"project_id", &r.project_id, 128},
               {"project_path", &r.project_path, kMaxText},
               {"project_name", &r.project_name, 120}};
  for (const auto& t : texts) {
    auto v = string_field(body, t.key, t.max, err);
    if (!v) return out;
    *t.into = *v;
  }
  auto focused = bool_field(body, "focused", err);
  if (!focused) return out;
  auto visible = bool_field(body, "visible", err);
  if (!visible) return out;
  r.focused = *focused;
  r.visible = *visible;
  auto ctx = parse_context(body.contains("context") ? body["context"] : json(nullptr), err);
  if (!ctx) return out;
  r.context = *ctx;
  out.report = std::move(r);
  return out;
}

void PageModel::report(const PageReport& r, std::int64_t now_ms) {
  auto it = pages_.find(r.page_id);
  if (it == pages_.end()) {
    if (pages_.size() >= kMaxPages) {
      // The page silent for longest goes; a pinned page is kept so the pin can report it stale.
      auto victim = pages_.end();
      for (auto p = pages_.begin(); p != pages_.end(); ++p) {
        if (pinned_ && p->first == *pinned_) continue;
        if (victim == pages_.end() || p->second.updated_ms < victim->second.updated_ms) victim = p;
      }
      if (victim != pages_.end()) pages_.erase(victim);
    }
    it = pages_.emplace(r.page_id, Entry{r, now_ms, now_ms}).first;
  } else {
    // A report without context evidence keeps the last reading of the same conversation.
    json keep = it->second.report.context;
    const bool same_thread = it->second.report.conversation_id == r.conversation_id;
    it->second.report = r;
    if (r.context.is_null() && same_thread) it->second.report.context = std::move(keep);
    it->second.updated_ms = now_ms;
  }
  if (r.focused) {
    for (auto& [id, e] : pages_)
      if (id != r.page_id) e.report.focused = false;  // only one tab has the focus
  }
  last_signal_ms_ = now_ms;
  last_provider_ = r.provider;
}

bool PageModel::heartbeat(const std::string& page_id, bool focused, bool visible, std::int64_t now_ms) {
  auto it = pages_.find(page_id);
  if (it == pages_.end()) return false;
  it->second.report.focused = focused;
  it->second.report.visible = visible;
  it->second.updated_ms = now_ms;
  if (focused) {
    for (auto& [id, e] : pages_)
      if (id != page_id) e.report.focused = false;
  }
  last_signal_ms_ = now_ms;
  return true;
}

bool PageModel::forget(const std::string& page_id) { return pages_.erase(page_id) > 0; }

bool PageModel::page_fresh(const std::string& page_id, std::int64_t now_ms) const {
  auto it = pages_.find(page_id);
  return it != pages_.end() && now_ms - it->second.updated_ms <= kPageFreshMs;
}

const PageReport* PageModel::page(const std::string& page_id) const {
  auto it = pages_.find(page_id);
  return it == pages_.end() ? nullptr : &it->second.report;
}

PageModel::PinResult PageModel::pin(const std::string& page_id, std::int64_t now_ms) {
  if (!page_fresh(page_id, now_ms)) return PinResult::no_eligible_page;
  pinned_ = page_id;
  return PinResult::pinned;
}

PageModel::PinResult PageModel::unpin() {
  pinned_.reset();
  return PinResult::unpinned;
}

double PageModel::score(const Entry& e, std::int64_t now_ms) const {
  const double age = static_cast<double>(std::max<std::int64_t>(0, now_ms - e.updated_ms));
  const double recency = std::max(0.0, 1.0 - age / static_cast<double>(kPageFreshMs));
  return (e.report.focused ? 0.6 : 0.0) + (e.report.visible ? 0.25 : 0.0) + 0.15 * recency;
}

PageModel::Selection PageModel::select(std::int64_t now_ms) const {
  Selection s;
  if (pinned_) {
    auto it = pages_.find(*pinned_);
    if (it != pages_.end()) {
      s.page = &it->second;
      s.score = score(it->second, now_ms);
    }
    s.state = page_fresh(*pinned_, now_ms) ? "SELECTED" : "PINNED_STALE";
    return s;
  }
  std::vector<std::pair<double, const Entry*>> fresh;
  const Entry* newest = nullptr;
  for (const auto& [id, e] : pages_) {
    if (!newest || e.updated_ms > newest->updated_ms) newest = &e;
    if (now_ms - e.updated_ms <= kPageFreshMs) fresh.emplace_back(score(e, now_ms), &e);
  }
  if (fresh.empty()) {
    s.page = newest;
    s.state = "STALE";
    return s;
  }
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->updated_ms > b.second->updated_ms;
  });
  s.page = fresh[0].second;
  s.score = fresh[0].first;
  if (fresh.size() > 1) s.runner_up = fresh[1].first;
  s.state = s.runner_up && s.score - *s.runner_up < kAmbiguousMargin ? "AMBIGUOUS" : "SELECTED";
  return s;
}

json PageModel::monitored_page(std::int64_t now_ms) const {
  if (!has_reports()) return nullptr;
  const Selection s = select(now_ms);
  json candidates = json::array();
  std::size_t fresh_count = 0;
  for (const auto& [id, e] : pages_) {
    const bool stale = now_ms - e.updated_ms > kPageFreshMs;
    if (!stale) ++fresh_count;
    candidates.push_back({{"page_id", id},
                          {"provider", e.report.provider},
                          {"title", e.report.title},
                          {"score", std::round(score(e, now_ms) * 1000) / 1000},
                          {"stale", stale}});
  }
  const bool pinned = pinned_.has_value();
  json page{{"state", s.state},
            {"mode", nullptr},
            {"pinned", pinned},
            {"pin_state", pinned ? (s.state == "PINNED_STALE" ? "pinned_stale" : "pinned") : "unpinned"},
            {"pin_target", pinned ? json(*pinned_) : json(nullptr)},
            {"candidate_count", fresh_count},
            {"candidates", candidates}};
  if (s.state == "SELECTED") {
    page["posture"] = "healthy";
    page["posture_reason"] = pinned ? "The pinned page is reporting." : "One chat page is clearly the active one.";
  } else if (s.state == "AMBIGUOUS") {
    page["posture"] = "ambiguous";
    page["posture_reason"] = "Several chat pages are close; pin the one to monitor.";
  } else if (s.state == "PINNED_STALE") {
    page["posture"] = s.page ? "pinned_stale" : "pinned_unavailable";
    page["posture_reason"] = s.page ? "The pinned page has stopped reporting." : "The pinned page is gone.";
  } else {
    page["posture"] = "stale";
    page["posture_reason"] = "No chat page has reported recently.";
  }
  if (!s.page) {
    page["selected_page_id"] = pinned ? json(*pinned_) : json(nullptr);
    page["stale"] = true;
    return page;
  }
  const PageReport& r = s.page->report;
  const auto url = split_url(r.url);
  const bool stale = s.state == "STALE" || s.state == "PINNED_STALE";
  page.update({{"selected_page_id", r.page_id},
               {"stale", stale},
               {"updated_ts", s.page->updated_ms},
               {"provider", r.provider},
               {"host", url ? json(url->host) : json(nullptr)},
               {"path_head", url ? json(path_head(url->path)) : json(nullptr)},
               {"url", r.url},
               {"title", or_null(r.title)},
               {"conversation_id", or_null(r.conversation_id)},
               {"provider_project_id", or_null(r.project_id)},
               {"provider_project_path", or_null(r.project_path)},
               {"provider_project_name", or_null(r.project_name)},
               {"identity_confidence", r.conversation_id.empty() ? "medium" : "high"},
               {"signal_confidence",
                r.context.is_object() ? json(r.context.value("confidence", "low")) : json("none")},
               {"selection_score", std::round(s.score * 1000) / 1000},
               {"runner_up_score", s.runner_up ? json(std::round(*s.runner_up * 1000) / 1000) : json(nullptr)},
               {"confidence", s.state == "SELECTED" ? "high" : s.state == "AMBIGUOUS" ? "low" : "none"}});
  if (r.context.is_object() && r.context.contains("estimated_tokens") && !r.context.contains("context_limit"))
    page["lower_bound_usage_note"] =
        "Counted from the visible transcript only; the real context in use is at least this large.";
  return page;
}

json PageModel::context_pressure(const Selection& s, std::int64_t now_ms) const {
  if (!s.page || !s.page->report.context.is_object()) return json{{"has_signal", false}};
  const PageReport& r = s.page->report;
  const json& c = r.context;
  std::optional<std::int64_t> tokens, limit;
  if (c.contains("estimated_tokens")) tokens = c["estimated_tokens"].get<std::int64_t>();
  if (c.contains("context_limit")) limit = c["context_limit"].get<std::int64_t>();
  std::optional<double> ratio;
  if (tokens && limit) ratio = std::round(static_cast<double>(*tokens) / static_cast<double>(*limit) * 10000) / 10000;
  // A limit notice on the page outranks a count: the provider itself says the thread is full.
  std::optional<std::string> band = c.contains("band") ? std::optional<std::string>(c["band"].get<std::string>())
                                                       : band_of_ratio(ratio);
  const std::string source = c.value("source", "extension_page_evidence");
  const std::string confidence = c.value("confidence", "low");
  json p{{"has_signal", tokens.has_value() || band.has_value()},
         {"page_id", r.page_id},
         {"conversation_id", or_null(r.conversation_id)},
         {"provider", r.provider},
         {"model", c.contains("model") ? json(c["model"]) : json(nullptr)},
         {"turn_count", c.contains("turn_count") ? json(c["turn_count"]) : json(nullptr)},
         {"band", band ? json(*band) : json(nullptr)},
         {"state", band ? json(*band) : json("UNKNOWN")},
         {"confidence", confidence},
         {"context_limit", limit ? json(*limit) : json(nullptr)},
         {"observed_fill_ratio", ratio ? json(*ratio) : json(nullptr)},
         {"estimated_tokens", tokens ? json(*tokens) : json(nullptr)},
         {"size_evidence",
          {{"estimated_tokens", tokens ? json(*tokens) : json(nullptr)},
           {"evidence_source", source},
           {"evidence_confidence", confidence}}},
         {"stale", now_ms - s.page->updated_ms > kPageFreshMs},
         {"evidence_source", source},
         {"evidence_confidence", confidence},
         {"updated_ts", s.page->updated_ms}};
  if (c.contains("limit_notice")) p["limit_notice"] = c["limit_notice"];
  return p;
}

json PageModel::frontier(std::int64_t now_ms, bool recording_enabled) const {
  if (!has_reports()) return nullptr;
  const Selection s = select(now_ms);
  const std::int64_t since = now_ms - *last_signal_ms_;
  const bool current = since <= kHeartbeatCurrentMs;
  json pressure = context_pressure(s, now_ms);
  json reasons = json::array();
  if (!recording_enabled) reasons.push_back("frontier recording is paused");
  if (!current) reasons.push_back("no extension report for " + std::to_string(since / 1000) + " s");
  if (s.state == "AMBIGUOUS") reasons.push_back("several chat pages are close; pin the one to monitor");
  if (s.state == "PINNED_STALE") reasons.push_back("the pinned page is not reporting");
  const json model = pressure.value("model", json(nullptr));
  return json{{"enabled", recording_enabled},
              {"connected", current},
              {"state", current ? "connected" : "disconnected"},
              {"last_provider", last_provider_},
              {"last_signal_at", *last_signal_ms_},
              {"context_pressure", pressure},
              {"runtime_diagnostics",
               {{"model", model},
                {"provider", s.page ? json(s.page->report.provider) : json(nullptr)},
                {"model_readout_source", model.is_null() ? "unknown" : "page_model_label"},
                {"turn_count", pressure.value("turn_count", json(nullptr))},
                {"runtime_reasons", reasons},
                {"heartbeat_freshness", current ? "current" : "stale"},
                {"last_signal_at", *last_signal_ms_},
                {"seconds_since_last_signal", since / 1000},
                {"selected_pressure_source", pressure.value("evidence_source", json(nullptr))},
                {"lower_bound_observed_fill_ratio", pressure.value("observed_fill_ratio", json(nullptr))},
                {"lower_bound_estimated_tokens", pressure.value("estimated_tokens", json(nullptr))}}},
              {"runtime_warning", reasons.empty() ? json(nullptr) : reasons[0]}};
}

}  // namespace tarn::backend::monitor
