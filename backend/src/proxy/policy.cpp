#include "proxy/policy.hpp"

#include <cctype>
#include <cmath>

#include "base/text.hpp"
#include "proxy/model_key.hpp"

namespace tarn::proxy {

namespace {

// A kill-switch map entry counts when it is truthy as the pages read it.
bool truthy(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_object()) {
    for (const char* k : {"active", "enabled"})
      if (v.contains(k) && v[k].is_boolean()) return v[k].get<bool>();
    return true;
  }
  return v.is_array();
}

struct Path {
  std::optional<std::string> project, provider, model_raw;
  std::string label;
};

void add_bucket(const nlohmann::json& bucket, const Path& path, Unit unit, Window window,
                std::vector<LimitEntry>& out) {
  if (!bucket.is_object()) return;
  auto en = bucket.find("enabled");
  auto lim = bucket.find("limit");
  if (en == bucket.end() || !en->is_boolean() || !en->get<bool>()) return;
  if (lim == bucket.end() || !lim->is_number()) return;
  double limit = lim->get<double>();
  if (!std::isfinite(limit) || limit <= 0) return;
  LimitEntry e;
  e.label = path.label;
  e.project = path.project;
  e.provider = path.provider;
  if (path.model_raw) e.model = policy_model_key(*path.model_raw);
  e.unit = unit;
  e.window = window;
  e.limit = limit;
  out.push_back(std::move(e));
}

void add_node(const nlohmann::json& node, const Path& path, std::vector<LimitEntry>& out) {
  if (!node.is_object()) return;
  if (auto b = node.find("budget"); b != node.end() && b->is_object()) {
    const bool is_global = !path.project && !path.provider && !path.model_raw;
    add_bucket(b->value("hourly", nlohmann::json()), path, Unit::dollars, Window::hourly, out);
    add_bucket(b->value("daily", nlohmann::json()), path, Unit::dollars, Window::daily, out);
    add_bucket(b->value("monthly", nlohmann::json()), path, Unit::dollars, is_global ? Window::cycle : Window::monthly, out);
  }
  for (auto [key, unit] : {std::pair{"rpm", Unit::rpm}, std::pair{"tpm", Unit::tpm}}) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_object()) continue;
    if (auto m = it->find("minute"); m != it->end() && m->is_object()) add_bucket(*m, path, unit, Window::minute, out);
    else add_bucket(*it, path, unit, Window::minute, out);
  }
}

void add_models(const nlohmann::json& node, const Path& parent, std::vector<LimitEntry>& out) {
  auto ms = node.find("models");
  if (ms == node.end() || !ms->is_object()) return;
  for (const auto& [id, child] : ms->items()) {
    Path p = parent;
    p.model_raw = id;
    p.label = (parent.label == "Global" ? std::string() : parent.label + " ") + "Model " + id;
    add_node(child, p, out);
  }
}

}  // namespace

std::string_view window_name(Window w) {
  switch (w) {
    case Window::minute: return "minute";
    case Window::hourly: return "hourly";
    case Window::daily: return "daily";
    case Window::monthly: return "monthly";
    case Window::cycle: return "monthly";
  }
  return "monthly";
}

FlightRules parse_flight_rules(const nlohmann::json& rules) {
  FlightRules fr;
  if (!rules.is_object()) return fr;
  std::string mode;
  if (auto m = rules.find("action_mode"); m != rules.end() && m->is_string()) mode = m->get<std::string>();
  if (mode.empty()) {
    auto o = rules.find("observe_override");
    if (o != rules.end() && o->is_boolean() && o->get<bool>()) mode = "observe";
  }
  if (mode == "observe") fr.mode = FlightMode::observe;
  else if (mode == "reroute_same_provider_model") fr.mode = FlightMode::reroute;
  if (auto f = rules.find("fallback_model"); f != rules.end() && f->is_string()) fr.fallback_model = f->get<std::string>();
  if (auto pf = rules.find("provider_fallback_models"); pf != rules.end() && pf->is_object()) {
    for (const auto& [prov, model] : pf->items()) {
      if (!model.is_string()) continue;
      std::string m = model.get<std::string>();
      std::size_t b = m.find_first_not_of(" \t"), e = m.find_last_not_of(" \t");
      if (b == std::string::npos) continue;  // blank entries are dropped
      fr.provider_fallback[text::ascii_lower(prov)] = m.substr(b, e - b + 1);
    }
  }
  return fr;
}

Policy compile_policy(const ProxySettings& s) {
  Policy p;
  const nlohmann::json& doc = s.enforced_limits_v1;
  if (doc.is_object()) {
    if (auto g = doc.find("global"); g != doc.end()) add_node(*g, Path{{}, {}, {}, "Global"}, p.entries);
    if (auto provs = doc.find("providers"); provs != doc.end() && provs->is_object()) {
      for (const auto& [id, node] : provs->items()) {
        Path path{{}, text::ascii_lower(id), {}, "Provider " + id};
        add_node(node, path, p.entries);
        add_models(node, path, p.entries);
      }
    }
    add_models(doc, Path{{}, {}, {}, "Global"}, p.entries);
    if (auto projs = doc.find("projects"); projs != doc.end() && projs->is_object()) {
      for (const auto& [name, node] : projs->items()) {
        Path path{name, {}, {}, "Project " + name};
        add_node(node, path, p.entries);
        add_models(node, path, p.entries);
        if (auto provs = node.find("providers"); provs != node.end() && provs->is_object()) {
          for (const auto& [id, pnode] : provs->items()) {
            Path pp{name, text::ascii_lower(id), {}, "Project " + name + " Provider " + id};
            add_node(pnode, pp, p.entries);
            add_models(pnode, pp, p.entries);
          }
        }
      }
    }
    if (auto fr = doc.find("flight_rules"); fr != doc.end()) p.flight = parse_flight_rules(*fr);
  }
  if (s.budget_enforcement_enabled && std::isfinite(s.budget_limit) && s.budget_limit > 0) {
    LimitEntry e;
    e.label = "Global";
    e.window = Window::cycle;
    e.limit = s.budget_limit;
    e.legacy_budget = true;
    p.entries.push_back(std::move(e));
  }
  p.kill_all = s.kill_switch_active;
  auto each_truthy = [](const nlohmann::json& map, auto&& fn) {
    if (!map.is_object()) return;
    for (const auto& [k, v] : map.items())
      if (truthy(v)) fn(k);
  };
  each_truthy(s.provider_killswitches, [&](const std::string& k) { p.killed_providers.insert(text::ascii_lower(k)); });
  each_truthy(s.model_killswitches, [&](const std::string& k) {
    std::size_t colon = k.find(':');
    if (colon != std::string::npos) p.killed_provider_models.emplace(text::ascii_lower(k.substr(0, colon)), policy_model_key(k.substr(colon + 1)));
    else p.killed_models.insert(policy_model_key(k));
  });
  each_truthy(s.project_killswitches, [&](const std::string& k) { p.killed_projects.insert(k); });
  return p;
}

bool entry_applies(const LimitEntry& e, const RequestScope& r) {
  if (e.project && (!r.project || *e.project != *r.project)) return false;
  if (e.provider && *e.provider != r.provider) return false;
  if (e.model && *e.model != r.model_key) return false;
  return true;
}

std::string kill_switch_reason(const Policy& p, const RequestScope& r) {
  if (p.kill_all) return "Kill switch is active \xe2\x80\x94 API calls are blocked.";
  if (p.killed_providers.count(r.provider))
    return "The kill switch for provider " + r.provider + " is active \xe2\x80\x94 API calls are blocked.";
  if (!r.model.empty() && (p.killed_models.count(r.model_key) || p.killed_provider_models.count({r.provider, r.model_key})))
    return "The kill switch for model " + r.model + " is active \xe2\x80\x94 API calls are blocked.";
  if (r.project && p.killed_projects.count(*r.project))
    return "The kill switch for project " + *r.project + " is active \xe2\x80\x94 API calls are blocked.";
  return {};
}

std::string kill_switch_scope(const Policy& p, const RequestScope& r) {
  if (p.kill_all) return "Global";
  if (p.killed_providers.count(r.provider)) return "Provider " + r.provider;
  if (!r.model.empty() && (p.killed_models.count(r.model_key) || p.killed_provider_models.count({r.provider, r.model_key})))
    return "Model " + r.model;
  if (r.project && p.killed_projects.count(*r.project)) return "Project " + *r.project;
  return {};
}

}  // namespace tarn::proxy
