#pragma once
// Approval of the shell's native provider-state policy changes: the "next" projection is
// approved when every number in it is finite and non-negative and no warning exceeds the
// limit beside it. Anything else is refused with the reasons.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::backend {

// Reasons for refusal, empty when approved. `body` is the request {"before", "next"}.
std::vector<std::string> check_policy_projection(const nlohmann::json& body);

// True when the value nests deeper than max_depth (checked without recursion, so hostile
// input cannot exhaust the stack of any recursive walk that follows).
bool nesting_exceeds(const nlohmann::json& value, std::size_t max_depth);

}  // namespace tarn::backend
