#include "settings/limits_policy.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

namespace tarn::backend {
namespace {

using nlohmann::json;

constexpr double kMaxDollars = 35184372088831.99;
constexpr double kMaxSafeInteger = 9007199254740991.0;

int window_rank(const std::string& w) {
  if (w == "hourly") return 0;
  if (w == "daily") return 1;
  if (w == "monthly") return 2;
  return 0;
}

std::string escape_pointer(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

std::string pointer_of(const std::vector<std::string>& keys) {
  std::string p;
  for (const auto& k : keys) p += "/" + escape_pointer(k);
  return p;
}

bool identifier_ok(const std::string& id) {
  if (id.empty()) return false;
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  return !blank(static_cast<unsigned char>(id.front())) && !blank(static_cast<unsigned char>(id.back()));
}

enum class NodeKind { top, global, provider, model, project, project_provider, project_model, project_provider_model };

struct Context {
  std::optional<std::string> project, provider, model;
  bool top_level_model = false;
  std::string label;
};

class Flattener {
 public:
  Flattener(const ModelProviderTable& models, FlattenedPolicy& out) : models_(models), out_(out) {}

  void node(const json& n, NodeKind kind, std::vector<std::string>& path, const Context& ctx) {
    for (const auto& [key, value] : n.items()) {
      if (key == "budget") {
        if (kind == NodeKind::top) continue;
        budget(value, path, ctx);
      } else if (key == "rpm" || key == "tpm") {
        if (kind == NodeKind::top) continue;
        per_minute(key, value, path, ctx);
      } else if (key == "global" || key == "providers" || key == "models" || key == "projects") {
        scope(key, value, kind, path, ctx);
      }
      // Other members (names, notes, "flight_rules" at the top) are not limits.
    }
  }

 private:
  void shape(const std::vector<std::string>& path, std::string message) {
    out_.shape_errors.push_back(Violation{"invalid_shape", std::move(message), pointer_of(path), "", std::nullopt});
  }

  static std::optional<NodeKind> child_kind(NodeKind parent, const std::string& key) {
    switch (parent) {
      case NodeKind::top:
        if (key == "global") return NodeKind::global;
        if (key == "providers") return NodeKind::provider;
        if (key == "models") return NodeKind::model;
        if (key == "projects") return NodeKind::project;
        return std::nullopt;
      case NodeKind::provider:
        if (key == "models") return NodeKind::model;
        return std::nullopt;
      case NodeKind::project:
        if (key == "providers") return NodeKind::project_provider;
        if (key == "models") return NodeKind::project_model;
        return std::nullopt;
      case NodeKind::project_provider:
        if (key == "models") return NodeKind::project_provider_model;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  void scope(const std::string& key, const json& value, NodeKind parent, std::vector<std::string>& path,
             const Context& ctx) {
    path.push_back(key);
    const auto kind = child_kind(parent, key);
    if (!kind) {
      shape(path, key == "global" ? "global is only the top-level scope." : key + " is not an enforced child scope here.");
    } else if (!value.is_object()) {
      shape(path, key + " must be an object.");
    } else if (*kind == NodeKind::global) {
      Context c;
      c.label = "Global";
      node(value, NodeKind::global, path, c);
    } else {
      for (const auto& [id, child] : value.items()) {
        path.push_back(id);
        if (!identifier_ok(id)) {
          shape(path, "Scope identifiers must be nonempty and trimmed.");
        } else if (!child.is_object()) {
          shape(path, id + " must be an object.");
        } else {
          Context c = ctx;
          switch (*kind) {
            case NodeKind::provider:
            case NodeKind::project_provider:
              c.provider = id;
              c.label = (ctx.label.empty() ? "" : ctx.label + " ") + "Provider " + id;
              break;
            case NodeKind::project:
              c.project = id;
              c.label = "Project " + id;
              break;
            default:  // a model
              c.model = id;
              c.top_level_model = *kind == NodeKind::model && !ctx.provider;
              c.label = (ctx.label.empty() ? "" : ctx.label + " ") + "Model " + id;
              break;
          }
          node(child, *kind, path, c);
        }
        path.pop_back();
      }
    }
    path.pop_back();
  }

  void budget(const json& value, std::vector<std::string>& path, const Context& ctx) {
    path.push_back("budget");
    if (!value.is_object()) {
      shape(path, "Budget must be an object.");
    } else {
      for (const auto& [window, bucket] : value.items()) {
        path.push_back(window);
        if (window != "hourly" && window != "daily" && window != "monthly") {
          shape(path, window + " is not a supported dollar window.");
        } else if (!bucket.is_object()) {
          shape(path, "A budget bucket must be an object.");
        } else {
          path.pop_back();
          add_entry(bucket, LimitUnit::dollars, window, path, ctx, pointer_of(path) + "/" + escape_pointer(window));
          path.push_back(window);
        }
        path.pop_back();
      }
    }
    path.pop_back();
  }

  void per_minute(const std::string& unit, const json& value, std::vector<std::string>& path, const Context& ctx) {
    path.push_back(unit);
    const LimitUnit u = unit == "rpm" ? LimitUnit::rpm : LimitUnit::tpm;
    if (!value.is_object()) {
      shape(path, unit + " must be a per-minute bucket object.");
    } else if (value.contains("minute")) {
      const bool mixed = value.contains("enabled") || value.contains("limit") || value.contains("warning");
      if (mixed) {
        shape(path, unit + " cannot mix a per-minute wrapper with direct fields.");
      } else if (!value["minute"].is_object()) {
        shape(path, unit + " must be a per-minute bucket object.");
      } else {
        path.pop_back();
        add_entry(value["minute"], u, "minute", path, ctx, pointer_of(path) + "/" + unit + "/minute");
        path.push_back(unit);
      }
    } else {
      path.pop_back();
      add_entry(value, u, "minute", path, ctx, pointer_of(path) + "/" + unit);
      path.push_back(unit);
    }
    path.pop_back();
  }

  void add_entry(const json& bucket, LimitUnit unit, const std::string& window, const std::vector<std::string>& path,
                 const Context& ctx, std::string pointer) {
    PolicyEntry e;
    e.path = path;
    e.unit = unit;
    e.window = window;
    e.pointer = std::move(pointer);
    e.project = ctx.project;
    e.provider = ctx.provider;
    e.model = ctx.model;
    e.top_level_model = ctx.top_level_model;
    e.is_global = !path.empty() && path.front() == "global";
    e.label = ctx.label;
    if (ctx.provider) {
      e.providers.insert(*ctx.provider);
    } else if (ctx.model) {
      e.providers = models_.providers_of(*ctx.model);
    }
    const json* enabled = bucket.contains("enabled") ? &bucket["enabled"] : nullptr;
    e.enabled_is_bool = enabled && enabled->is_boolean();
    e.enabled = e.enabled_is_bool && enabled->get<bool>();
    e.disabled = e.enabled_is_bool && !e.enabled;
    auto rule = [&](const json& v) { return unit == LimitUnit::dollars ? dollar_amount_error(v) : per_minute_amount_error(v); };
    if (bucket.contains("limit")) {
      e.limit_error = rule(bucket["limit"]);
    } else {
      e.limit_error = unit == LimitUnit::dollars ? "Enter a finite nonnegative number." : "Use a nonnegative safe integer for RPM/TPM.";
    }
    e.limit_valid = e.limit_error.empty();
    if (e.limit_valid) e.limit = bucket["limit"].get<double>();
    if (bucket.contains("warning") && !bucket["warning"].is_null()) {
      e.warning_given = true;
      e.warning_error = rule(bucket["warning"]);
      e.warning_valid = e.warning_error.empty();
      if (e.warning_valid) e.warning = bucket["warning"].get<double>();
    }
    out_.entries.push_back(std::move(e));
  }

  const ModelProviderTable& models_;
  FlattenedPolicy& out_;
};

bool same_model(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && normalise_model(*a) == normalise_model(*b);
}

std::vector<std::string> parent_of(const std::vector<std::string>& path) {
  return path.size() >= 2 ? std::vector<std::string>(path.begin(), path.end() - 2) : std::vector<std::string>{};
}

}  // namespace

json to_json(const Violation& v) {
  json j = {{"code", v.code}, {"message", v.message}, {"path", v.path}};
  if (!v.label.empty()) j["label"] = v.label;
  if (v.max_allowed) j["max_allowed"] = *v.max_allowed;
  return j;
}

std::string dollar_amount_error(const json& v) {
  if (!v.is_number()) return "Enter a finite nonnegative number.";
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0) return "Enter a finite nonnegative number.";
  if (d > kMaxDollars) return "Use whole cents within safe currency precision.";
  // Whole cents: the amount must be exactly the double nearest to some number of cents.
  if (std::round(d * 100.0) / 100.0 != d) return "Use whole cents within safe currency precision.";
  return {};
}

std::string per_minute_amount_error(const json& v) {
  if (!v.is_number()) return "Enter a finite nonnegative number.";
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0) return "Enter a finite nonnegative number.";
  if (d != std::floor(d) || d > kMaxSafeInteger) return "Use a nonnegative safe integer for RPM/TPM.";
  return {};
}

FlattenedPolicy flatten_policy(const json& doc, const ModelProviderTable& models) {
  FlattenedPolicy out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    out.shape_errors.push_back(Violation{"invalid_shape", "Limits must be objects.", "", "", std::nullopt});
    return out;
  }
  Flattener f(models, out);
  std::vector<std::string> path;
  f.node(doc, NodeKind::top, path, Context{});
  return out;
}

bool constrains(const PolicyEntry& a, const PolicyEntry& b) {
  if (a.unit != b.unit) return false;
  if (a.path == b.path && a.window == b.window) return false;  // the entry itself
  if (a.unit == LimitUnit::dollars && window_rank(a.window) < window_rank(b.window)) return false;
  if (a.path == b.path || a.is_global) return true;
  if (a.project && (!b.project || *a.project != *b.project)) return false;
  if (a.provider && !b.providers.count(*a.provider)) return false;
  if (a.model && !same_model(a.model, b.model)) return false;
  if (a.top_level_model && b.top_level_model) return false;
  if (a.project && a.model && !a.provider && !(b.project && b.provider && b.model)) return false;
  if (a.provider && a.model && !a.project && !(b.project && b.model)) return false;
  return true;
}

std::vector<Violation> validate_policy(const json& doc, const ModelProviderTable& models) {
  FlattenedPolicy flat = flatten_policy(doc, models);
  std::vector<Violation> out = std::move(flat.shape_errors);
  const auto& entries = flat.entries;
  auto add = [&](const PolicyEntry& e, const char* code, std::string message, std::optional<double> max = std::nullopt) {
    out.push_back(Violation{code, std::move(message), e.pointer, e.label, max});
  };
  for (const auto& e : entries) {
    if (e.disabled) continue;
    if (!e.enabled_is_bool) {
      add(e, "invalid_number", "Enabled must be true or false.");
    } else if (!e.limit_valid) {
      add(e, "invalid_number", e.limit_error);
    } else if (e.warning_given && !e.warning_valid) {
      add(e, "invalid_number", e.warning_error);
    } else if (e.warning_given && e.warning > e.limit) {
      add(e, "invalid_number", "Warning must not exceed its configured ceiling.");
    }
  }
  // Only entries of the same unit whose scope is the entry's own or one of its ancestors can
  // constrain it, so each entry looks at those few buckets instead of at every entry.
  auto scope_key = [](LimitUnit unit, const std::string& project, const std::string& provider, const std::string& model) {
    return std::to_string(static_cast<int>(unit)) + '\x1f' + project + '\x1f' + provider + '\x1f' + model;
  };
  std::unordered_map<std::string, std::vector<const PolicyEntry*>> by_scope;
  std::unordered_map<std::string, std::set<std::string>> models_at;  // parent + normalised model -> spellings
  auto join = [](const std::vector<std::string>& path) {
    std::string joined;
    for (const auto& p : path) joined += p + '\x1f';
    return joined;
  };
  for (const auto& a : entries) {
    by_scope[scope_key(a.unit, a.project.value_or(""), a.provider.value_or(""), a.model ? normalise_model(*a.model) : "")]
        .push_back(&a);
    if (a.model) models_at[join(parent_of(a.path)) + '\x1e' + normalise_model(*a.model)].insert(*a.model);
  }
  for (const auto& b : entries) {
    if (!b.active()) continue;
    bool ancestor_bad = false;
    int lower = 0;
    double lowest = 0;
    std::vector<std::string> projects{""}, providers{""}, model_keys{""};
    if (b.project) projects.push_back(*b.project);
    for (const auto& p : b.providers) providers.push_back(p);
    if (b.model) model_keys.push_back(normalise_model(*b.model));
    std::set<std::string> seen;
    for (const auto& pj : projects)
      for (const auto& pv : providers)
        for (const auto& md : model_keys) {
          const std::string key = scope_key(b.unit, pj, pv, md);
          if (!seen.insert(key).second) continue;
          auto it = by_scope.find(key);
          if (it == by_scope.end()) continue;
          for (const PolicyEntry* a : it->second) {
            if (a == &b || !constrains(*a, b)) continue;
            if (!a->disabled && (!a->enabled_is_bool || !a->limit_valid)) ancestor_bad = true;
            if (a->active() && a->limit < b.limit) {
              lowest = lower == 0 ? a->limit : std::min(lowest, a->limit);
              ++lower;
            }
          }
        }
    if (ancestor_bad) {
      add(b, "ancestor_unknown", "An enabled ancestor has an unknown or invalid ceiling. Correct it before saving this policy.");
    }
    if (b.model) {
      const bool ambiguous = models_at[join(parent_of(b.path)) + '\x1e' + normalise_model(*b.model)].size() > 1;
      if (ambiguous) {
        add(b, "ambiguous_model",
            "Multiple model aliases occupy this scope. Keep one policy identity so an exact or dated alias cannot bypass it.");
      }
      if (b.providers.empty()) {
        add(b, "provider_unknown", "Provider membership is unknown. Edit this policy under its provider before enabling it.");
      }
    }
    if (lower > 0) {
      add(b, "hierarchy",
          b.label + " " + b.window + " exceeds " + std::to_string(lower) + " active applicable limit" +
              (lower == 1 ? "" : "s"),
          lowest);
    }
  }
  return out;
}

}  // namespace tarn::backend
