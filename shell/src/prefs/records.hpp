#pragma once
// The record documents of the preference store, their defaults, their decoding (the file and
// the command arguments alike) and their written form (fields in declared order).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace tarn::prefs {

// Top-left corner of a window, logical points.
struct CockpitPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  static constexpr std::string_view kRecordName = "CockpitPosition";
  bool operator==(const CockpitPosition&) const = default;
};

struct HaloSize {
  double width = 0;
  double height = 0;
  static constexpr std::string_view kRecordName = "HaloSize";
  bool operator==(const HaloSize&) const = default;
};

struct GhostSize {
  double width = 0;
  double height = 0;
  static constexpr std::string_view kRecordName = "GhostSize";
  bool operator==(const GhostSize&) const = default;
};

struct HaloGaugeSlot {
  std::string family;
  std::string option;
  static constexpr std::string_view kRecordName = "HaloGaugeSlot";
  bool operator==(const HaloGaugeSlot&) const = default;
};

// The member initialisers are the one definition of the defaults, used for an absent file and
// for each missing key.
struct HaloPrefs {
  std::uint8_t gauge_count = 1;
  std::vector<HaloGaugeSlot> gauges{HaloGaugeSlot{"global", "budgetPressure"}};
  std::optional<std::string> gauge_binding;
  std::optional<CockpitPosition> position;
  std::optional<HaloSize> size;
  static constexpr std::string_view kRecordName = "HaloPrefs";
  bool operator==(const HaloPrefs&) const = default;
};
HaloPrefs halo_prefs_default();

// Keys this shell does not know travel in `extra`, so a newer page's values survive.
struct GhostPrefs {
  std::optional<CockpitPosition> position;
  std::optional<GhostSize> size;
  std::optional<std::vector<std::string>> visible_lines;
  std::map<std::string, json::Value> extra;
  bool operator==(const GhostPrefs& other) const;
};

struct CockpitPrefs {
  bool expanded = false;
  double opacity = 0.94;
  bool pinned = true;
  std::string current_mode = "live";
  std::optional<CockpitPosition> position;
  static constexpr std::string_view kRecordName = "CockpitPrefs";
  bool operator==(const CockpitPrefs&) const = default;
};

// What the cockpit page may set.
struct CockpitPrefsPayload {
  double opacity = 0;
  bool expanded = false;
  bool pinned = false;
  static constexpr std::string_view kRecordName = "CockpitPrefsPayload";
};

struct CockpitProjectScope {
  std::optional<std::string> mode;
  std::optional<std::string> project_name;
  std::optional<std::string> app_mode;
  static constexpr std::string_view kRecordName = "CockpitProjectScope";
  bool operator==(const CockpitProjectScope&) const = default;
};

void decode_fields(json::RecordDecoder& d, CockpitPosition& r);
void decode_fields(json::RecordDecoder& d, HaloSize& r);
void decode_fields(json::RecordDecoder& d, GhostSize& r);
void decode_fields(json::RecordDecoder& d, HaloGaugeSlot& r);
void decode_fields(json::RecordDecoder& d, HaloPrefs& r);
void decode_fields(json::RecordDecoder& d, CockpitPrefs& r);
void decode_fields(json::RecordDecoder& d, CockpitPrefsPayload& r);
void decode_fields(json::RecordDecoder& d, CockpitProjectScope& r);

// Written forms, fields in declared order ("gaugeBinding" left out when absent, the other
// optional fields null).
json::OrderedValue to_json(const CockpitPosition& r);
json::OrderedValue to_json(const HaloSize& r);
json::OrderedValue to_json(const GhostSize& r);
json::OrderedValue to_json(const HaloPrefs& r);
json::OrderedValue to_json(const GhostPrefs& r);
json::OrderedValue to_json(const CockpitPrefs& r);
json::OrderedValue to_json(const CockpitProjectScope& r);

}  // namespace tarn::prefs

namespace tarn::json {
// GhostPrefs collects the keys it does not know, which a field list cannot express.
template <>
struct Codec<prefs::GhostPrefs> {
  static DecodeResult decode(const Value& v, prefs::GhostPrefs& out, const DecodeContext& ctx);
};
}  // namespace tarn::json
