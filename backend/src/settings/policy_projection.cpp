#include "settings/policy_projection.hpp"

#include <cmath>
#include <utility>

namespace tarn::backend {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxReasons = 20;

void walk(const json& v, const std::string& pointer, std::vector<std::string>& reasons) {
  if (reasons.size() >= kMaxReasons) return;
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0) reasons.push_back(pointer + " must be a finite non-negative number");
  } else if (v.is_object()) {
    if (v.contains("warning") && v.contains("limit") && v["warning"].is_number() && v["limit"].is_number() &&
        v["warning"].get<double>() > v["limit"].get<double>()) {
      reasons.push_back(pointer + "/warning exceeds its limit");
    }
    for (const auto& [k, child] : v.items()) walk(child, pointer + "/" + k, reasons);
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], pointer + "/" + std::to_string(i), reasons);
  }
}

}  // namespace

bool nesting_exceeds(const json& value, std::size_t max_depth) {
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > max_depth) return true;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

std::vector<std::string> check_policy_projection(const json& body) {
  std::vector<std::string> reasons;
  if (!body.is_object()) return {"the body must be a JSON object with \"before\" and \"next\""};
  if (!body.contains("next")) return {"next is missing"};
  if (!body.contains("before")) return {"before is missing"};
  const json& next = body["next"];
  if (!next.is_object() && !next.is_null()) return {"next must be an object or null"};
  walk(next, "/next", reasons);
  return reasons;
}

}  // namespace tarn::backend
