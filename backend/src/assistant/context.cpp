/*
 * Turns the backend's figures and the page's request into one JSON text for the model.
 * build_context makes named sections in order of priority, using small helpers that copy listed
 * fields, rank spend entries and clip long text. It then admits whole sections while they fit the
 * size budget and records the names of those left out. Scrubbing comes last, over the serialized
 * text, so it covers what every section contributed.
 */
#include "assistant/context.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tarn::backend::assistant {

using nlohmann::json;

namespace {

// Copies just the listed members that hold plain values. A listed member that is an object or
// array is dropped, so nested data needs its own pick; null counts as plain and is kept. Input
// that is not an object gives an empty object.
json pick(const json& from, std::initializer_list<const char*> keys) {
  json out = json::object();
  if (!from.is_object()) return out;
  for (const char* k : keys)
    if (auto it = from.find(k); it != from.end() && (it->is_primitive())) out[k] = *it;
  return out;
}

// Text from the page: strings kept as they are, other JSON as compact text; both clipped.
json page_text(const json& v, std::size_t n) {
  // Keeps an absent field as JSON null; dump() would turn it into the text "null".
  if (v.is_null()) return nullptr;
  return clip_text(v.is_string() ? v.get<std::string>() : v.dump(), n);
}

// The biggest `n` members of a map of spend entries, by known cost then requests.
constexpr std::initializer_list<const char*> kEntryKeys{"cost", "cost_partial", "cost_known_rows", "cost_unknown_rows",
                                                       "requests", "tokens", "blocked_requests"};

// Reduces each entry to the given keys before ranking, so the weight sees picked fields only. With
// 12 entries and n = 10, the result holds ten entries plus "_more": 2.
json top_entries(const json& map, std::size_t n, std::initializer_list<const char*> keys) {
  if (!map.is_object()) return json::object();
  std::vector<std::pair<std::string, json>> items;
  for (auto it = map.begin(); it != map.end(); ++it) items.emplace_back(it.key(), pick(it.value(), keys));
  // An entry without a numeric cost weighs 0 and sorts with the free ones; the stable sort keeps
  // equal weights in the map's key order.
  auto weight = [](const json& j) {
    double c = 0;
    for (const char* k : {"cost", "total_cost", "spend_usd"})
      if (j.contains(k) && j[k].is_number()) c = j[k].get<double>();
    return c;
  };
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return weight(a.second) > weight(b.second); });
  json out = json::object();
  for (std::size_t i = 0; i < items.size() && i < n; ++i) out[items[i].first] = items[i].second;
  if (items.size() > n) out["_more"] = items.size() - n;
  return out;
}

// Lists the names of switches that are on, up to 20. A boolean counts by its value, and anything
// else counts as on unless it is null.
json engaged(const json& switches) {
  json out = json::array();
  if (!switches.is_object()) return out;
  for (auto it = switches.begin(); it != switches.end() && out.size() < 20; ++it)
    if (it.value().is_boolean() ? it.value().get<bool>() : !it.value().is_null()) out.push_back(clip_text(it.key(), 80));
  return out;
}

// Requires all three character classes, so a lowercase hex hash or a long plain word does not
// match.
bool key_like_run(std::string_view s) {
  bool lower = false, upper = false, digit = false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    lower |= std::islower(u) != 0;
    upper |= std::isupper(u) != 0;
    digit |= std::isdigit(u) != 0;
  }
  return lower && upper && digit;
}

}  // namespace

// Cuts at n bytes, then drops trailing continuation bytes and the lead byte before them. A
// complete multi-byte character at the cut goes too: "aéb" with n = 3 becomes "a…". The ellipsis
// comes on top of n.
std::string clip_text(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  s.resize(n);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80)) s.pop_back();
  return s + "…";
}

// Known secrets go first, by exact match; the second pass then catches unknown keys by shape. The
// inserted marker passes through it unchanged, since its longest run is 8 characters.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.size() < 8) continue;  // too short to be a credential, and would hit ordinary text
    for (std::size_t at; (at = text.find(s)) != std::string::npos;) text.replace(at, s.size(), "[redacted]");
  }
  // Long runs of mixed-case letters and digits (the shape of API keys and tokens).
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Dash and underscore belong to a run, so a key containing them is measured whole and not as
  // short pieces.
  auto token_char = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '_';
  };
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && token_char(text[j])) ++j;
    std::string_view run(text.data() + i, j - i);
    out += run.size() >= 32 && key_like_run(run) ? std::string("[redacted]") : std::string(run);
    i = j;
  }
  return out;
}

// The stats, settings and request must be JSON objects, and so must each feed entry, because
// value() throws on other types; burn may be anything, since pick tolerates it. The order of the
// emplace_back calls is the priority when space runs short.
BuiltContext build_context(const ContextInputs& in, std::size_t max_chars) {
  const json& st = in.stats;
  const json& settings = in.settings;
  std::vector<std::pair<std::string, json>> sections;

  const json& req = in.request;
  json view{{"mode", in.mode},
            {"current_view", page_text(req.value("current_view", json()), 60)},
            {"selected_project", page_text(req.value("selected_project", json()), 120)}};
  sections.emplace_back("view", std::move(view));

  json spend = pick(st, {"total_cost", "cost_partial", "cost_known_rows", "cost_unknown_rows", "total_requests",
                         "total_tokens", "blocked_requests", "rpm", "tpm", "latency", "active_model", "active_provider"});
  // Goes to the model along with the figures, so that a missing cost is not read as zero spend.
  spend["unknown_means"] = "total_cost absent = no known cost; rows of unknown cost are not counted as zero";
  if (st.contains("tarn_budget_cycle"))
    spend["budget_cycle"] = pick(st["tarn_budget_cycle"], {"spend_usd", "spend_known_rows", "spend_unknown_rows", "spend_partial",
                                                           "cycle_start_date", "reset_date", "budget_limit", "warning_limit",
                                                           "budget_enforcement_enabled"});
  sections.emplace_back("spend", std::move(spend));

  json limits = pick(settings, {"budget_limit", "warning_limit", "budget_enforcement_enabled", "kill_switch_active"});
  limits["provider_kill_switches_engaged"] = engaged(settings.value("provider_killswitches", json()));
  limits["model_kill_switches_engaged"] = engaged(settings.value("model_killswitches", json()));
  limits["project_kill_switches_engaged"] = engaged(settings.value("project_killswitches", json()));
  sections.emplace_back("limits", std::move(limits));

  sections.emplace_back("burn", pick(in.burn, {"defcon", "hours_to_budget_exhaustion", "spend_per_hour_usd", "rate_partial",
                                               "total_burn_velocity", "velocity_unit", "requests_per_minute"}));

  json alerts = json::array();
  // Walks backwards to list the newest first. Entries of other levels are skipped without using up
  // one of the 8 places.
  for (auto it = in.feed.rbegin(); it != in.feed.rend() && alerts.size() < 8; ++it) {
    const std::string level = it->value("level", "");
    if (level != "warning" && level != "block") continue;
    alerts.push_back({{"level", level}, {"kind", it->value("kind", "")}, {"ts", it->value("ts", json())},
                      {"message", clip_text(it->value("message", ""), 240)}});
  }
  sections.emplace_back("recent_alerts", std::move(alerts));

  sections.emplace_back("providers", top_entries(st.value("providers", json::object()), 8, kEntryKeys));
  sections.emplace_back("projects", top_entries(st.value("project_spend", json::object()), 10, kEntryKeys));
  sections.emplace_back("enforced_scopes",
                        top_entries(st.value("enforced_scope_spend", json::object()), 10,
                                    {"spend_usd", "known_rows", "unknown_rows", "window", "limit", "provider", "model", "project"}));
  json page{{"page_context", page_text(req.value("page_context", json()), 1500)},
            {"selected_project_limit_snapshot", page_text(req.value("selected_project_limit_snapshot", json()), 800)},
            {"selected_project_evidence_snapshot", page_text(req.value("selected_project_evidence_snapshot", json()), 800)}};
  sections.emplace_back("page", std::move(page));
  // Kept as a string because a cut at 2500 bytes can leave text that no longer parses as JSON.
  // Being last, it gets only the space the other sections leave.
  if (settings.contains("enforced_limits_v1"))
    sections.emplace_back("enforced_limits_v1", json(clip_text(settings["enforced_limits_v1"].dump(), 2500)));

  BuiltContext out;
  json doc = json::object();
  // Starts at 2 for the outer braces. Each section then adds 4 for two quotes, a colon and a
  // comma: "view" with a 60-byte value costs 4 + 60 + 4 = 68, bringing the total to 70.
  std::size_t used = 2;
  for (auto& [name, value] : sections) {
    std::string piece = value.dump();
    // A section that does not fit is left out whole, never cut, and the loop goes on, so a smaller
    // later section can still get in.
    if (used + name.size() + piece.size() + 4 > max_chars) {
      out.omitted.push_back(name);
      continue;
    }
    used += name.size() + piece.size() + 4;
    out.sections.push_back(name);
    doc[name] = std::move(value);
  }
  if (!out.omitted.empty()) doc["omitted_for_size"] = out.omitted;
  out.text = scrub(doc.dump(), in.secrets);
  return out;
}

}  // namespace tarn::backend::assistant
