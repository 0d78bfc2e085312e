#pragma once
// The scoped kill switches ("provider_killswitches", "model_killswitches",
// "project_killswitches") change one key at a time: an update names only the switches it flips,
// and every other switch keeps its stored state, so two windows never undo each other's switch.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::backend {

struct KillSwitchMerge {
  int status = 200;          // 200 or 400
  std::string detail;        // the reason when status is 400
  nlohmann::json body;       // the update with each named map replaced by the merged whole map
  bool scoped_change = false;  // some scoped switch changes state: the Master PIN applies
  std::vector<nlohmann::json> feed_lines;  // one terminal entry per switch that changes state
};

// `stored` is the settings view. Per key: true engages, false or null releases (the key is
// dropped); other values are refused, and keys must be non-empty and at most 200 bytes.
KillSwitchMerge merge_kill_switches(const nlohmann::json& stored, const nlohmann::json& body);

}  // namespace tarn::backend
