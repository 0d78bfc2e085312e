#include "prefs/records.hpp"

namespace tarn::prefs {
namespace {

template <typename T>
json::OrderedValue optional_json(const std::optional<T>& v) {
  return v ? to_json(*v) : json::OrderedValue(nullptr);
}

json::OrderedValue ordered(const json::Value& v) {
  if (v.is_object()) {
    json::OrderedValue out = json::OrderedValue::object();
    for (const auto& [key, item] : v.get_ref<const json::Object&>()) out[key] = ordered(item);
    return out;
  }
  if (v.is_array()) {
    json::OrderedValue out = json::OrderedValue::array();
    for (const auto& item : v.get_ref<const json::Array&>()) out.push_back(ordered(item));
    return out;
  }
  switch (v.type()) {
    case json::Value::value_t::boolean: return v.get<bool>();
    case json::Value::value_t::number_integer: return v.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: return v.get<std::uint64_t>();
    case json::Value::value_t::number_float: return v.get<double>();
    case json::Value::value_t::string: return v.get_ref<const std::string&>();
    default: return nullptr;
  }
}

json::OrderedValue size_json(double width, double height) {
  json::OrderedValue out = json::OrderedValue::object();
  // Stored as floats whatever the page sent, so 320 is written 320.0.
  out["width"] = width;
  out["height"] = height;
  return out;
}

}  // namespace

HaloPrefs halo_prefs_default() { return HaloPrefs{}; }

bool GhostPrefs::operator==(const GhostPrefs& other) const {
  if (position != other.position || size != other.size || visible_lines != other.visible_lines) return false;
  if (extra.size() != other.extra.size()) return false;
  for (auto a = extra.begin(), b = other.extra.begin(); a != extra.end(); ++a, ++b) {
    if (a->first != b->first || !json::equal(a->second, b->second)) return false;
  }
  return true;
}

void decode_fields(json::RecordDecoder& d, CockpitPosition& r) { d.required("x", r.x).required("y", r.y); }
void decode_fields(json::RecordDecoder& d, HaloSize& r) { d.required("width", r.width).required("height", r.height); }
void decode_fields(json::RecordDecoder& d, GhostSize& r) { d.required("width", r.width).required("height", r.height); }
void decode_fields(json::RecordDecoder& d, HaloGaugeSlot& r) {
  d.required("family", r.family).required("option", r.option);
}
void decode_fields(json::RecordDecoder& d, HaloPrefs& r) {
  d.defaulted("gaugeCount", r.gauge_count)
      .defaulted("gauges", r.gauges)
      .optional("gaugeBinding", r.gauge_binding)
      .optional("position", r.position)
      .optional("size", r.size);
}
void decode_fields(json::RecordDecoder& d, CockpitPrefs& r) {
  d.defaulted("expanded", r.expanded)
      .defaulted("opacity", r.opacity)
      .defaulted("pinned", r.pinned)
      .defaulted("currentMode", r.current_mode)
      .optional("position", r.position);
}
void decode_fields(json::RecordDecoder& d, CockpitPrefsPayload& r) {
  d.required("opacity", r.opacity).required("expanded", r.expanded).required("pinned", r.pinned);
}
void decode_fields(json::RecordDecoder& d, CockpitProjectScope& r) {
  d.optional("mode", r.mode).optional("projectName", r.project_name).optional("appMode", r.app_mode);
}

json::OrderedValue to_json(const CockpitPosition& r) {
  json::OrderedValue out = json::OrderedValue::object();
  out["x"] = r.x;
  out["y"] = r.y;
  return out;
}
json::OrderedValue to_json(const HaloSize& r) { return size_json(r.width, r.height); }
json::OrderedValue to_json(const GhostSize& r) { return size_json(r.width, r.height); }

json::OrderedValue to_json(const HaloPrefs& r) {
  json::OrderedValue out = json::OrderedValue::object();
  out["gaugeCount"] = r.gauge_count;
  json::OrderedValue gauges = json::OrderedValue::array();
  for (const auto& g : r.gauges) {
    json::OrderedValue slot = json::OrderedValue::object();
    slot["family"] = g.family;
    slot["option"] = g.option;
    gauges.push_back(std::move(slot));
  }
  out["gauges"] = std::move(gauges);
  if (r.gauge_binding) out["gaugeBinding"] = *r.gauge_binding;
  out["position"] = optional_json(r.position);
  out["size"] = optional_json(r.size);
  return out;
}

json::OrderedValue to_json(const GhostPrefs& r) {
  json::OrderedValue out = json::OrderedValue::object();
  out["position"] = optional_json(r.position);
  out["size"] = optional_json(r.size);
  out["visibleLines"] = r.visible_lines ? json::OrderedValue(*r.visible_lines) : json::OrderedValue(nullptr);
  for (const auto& [key, value] : r.extra) out[key] = ordered(value);  // ascending key order
  return out;
}

json::OrderedValue to_json(const CockpitPrefs& r) {
  json::OrderedValue out = json::OrderedValue::object();
  out["expanded"] = r.expanded;
  out["opacity"] = r.opacity;
  out["pinned"] = r.pinned;
  out["currentMode"] = r.current_mode;
  out["position"] = optional_json(r.position);
  return out;
}

json::OrderedValue to_json(const CockpitProjectScope& r) {
  auto text = [](const std::optional<std::string>& s) { return s ? json::OrderedValue(*s) : json::OrderedValue(nullptr); };
  json::OrderedValue out = json::OrderedValue::object();
  out["mode"] = text(r.mode);
  out["projectName"] = text(r.project_name);
  out["appMode"] = text(r.app_mode);
  return out;
}

}  // namespace tarn::prefs

namespace tarn::json {

DecodeResult Codec<prefs::GhostPrefs>::decode(const Value& v, prefs::GhostPrefs& out, const DecodeContext& ctx) {
  if (!v.is_object()) return invalid_type(v, "struct GhostPrefs", ctx);
  RecordDecoder d(v, ctx);
  d.optional("position", out.position).optional("size", out.size).optional("visibleLines", out.visible_lines);
  if (auto e = d.result()) return e;
  out.extra.clear();
  for (const auto& [key, item] : v.get_ref<const Object&>()) {
    if (key != "position" && key != "size" && key != "visibleLines") out.extra.emplace(key, item);
  }
  return std::nullopt;
}

}  // namespace tarn::json
