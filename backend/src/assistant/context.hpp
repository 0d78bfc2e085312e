#pragma once
// The state the assistant's model is given: picked field by field from the backend's own
// answers (stats, burn rate, settings, the feed) and the page's view, in a bounded size.
// Picked rather than copied, so no settings member that holds a recipient, address, token or
// PIN can reach a model; known secrets are also scrubbed from the finished text.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::backend::assistant {

struct ContextInputs {
  std::string mode;
  nlohmann::json stats;     // "/stats" of the mode
  nlohmann::json burn;      // "/stats/burn_rate" of the mode
  nlohmann::json settings;  // the settings view of the mode
  std::vector<nlohmann::json> feed;  // recent feed entries, oldest first
  nlohmann::json request;   // the question's body: current_view, page_context, selected_project, ...
  std::vector<std::string> secrets;  // texts that must never appear (the local token, keys)
};

struct BuiltContext {
  std::string text;                    // compact JSON
  std::vector<std::string> sections;   // the sections that made it in
  std::vector<std::string> omitted;    // the sections left out for size
};

inline constexpr std::size_t kMaxContextChars = 8000;

BuiltContext build_context(const ContextInputs& in, std::size_t max_chars = kMaxContextChars);

// At most `n` bytes of `s` (never half a UTF-8 sequence), "…" added when cut.
std::string clip_text(std::string s, std::size_t n);

// Replaces each occurrence of the given secrets, and of text shaped like a provider key, with
// "[redacted]".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace tarn::backend::assistant
