#include "assistant/answer_text.hpp"
#include "base/text.hpp"

#include <array>
#include <cctype>

namespace tarn::backend::assistant {

namespace {

std::string upper_letters(std::string_view s) {
  std::string out;
  for (char c : text::ascii_upper(s)) {
    if (c >= 'A' && c <= 'Z') out += c;
    else if (c == ' ' && !out.empty() && out.back() != ' ') out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Which section a heading line opens (0..2), and the text after its colon; -1 for other lines.
int heading(std::string_view line, std::string& rest) {
  std::string_view head = line;
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) head = line.substr(0, colon);
  if (head.size() > 40) return -1;
  const std::string h = upper_letters(head);
  static const std::array<std::array<const char*, 3>, 3> names{{
      {"WHAT IM SEEING", "WHAT I AM SEEING", "WHAT I SEE"},
      {"WHY IT MATTERS", "WHY THIS MATTERS", "WHY IT MATTERS"},
      {"NEXT STEP", "RECOMMENDED NEXT STEP", "NEXT STEPS"},
  }};
  for (int i = 0; i < 3; ++i)
    for (const char* n : names[static_cast<std::size_t>(i)])
      if (h == n) {
        rest = colon == std::string_view::npos ? std::string() : text::trim_space(line.substr(colon + 1));
        // "**:**" and similar markup left after the colon
        while (!rest.empty() && (rest.front() == '*' || rest.front() == '_')) rest.erase(0, 1);
        rest = text::trim_space(rest);
        return i;
      }
  return -1;
}

}  // namespace

std::string system_instructions() {
  return "You are Tarn Assistant inside Tarn-Monitor, a local app that tracks the user's AI API spend, token rates, "
         "limits and alerts. Answer only from the Tarn state given with the question. A figure that is absent or null "
         "is unknown: say so, and never treat unknown as zero. Do not invent numbers, providers, models or limits. "
         "Answer in exactly three sections, each starting on its own line with its heading: \"WHAT I'M SEEING:\", "
         "\"WHY IT MATTERS:\" and \"NEXT STEP:\". Keep the whole answer under 180 words and plain text.";
}

std::string question_text(std::string_view prompt, std::string_view intent, std::string_view view, std::string_view context) {
  std::string out = "Question";
  out += " (intent: " + std::string(intent.empty() ? "custom" : intent) + ", view: " +
         std::string(view.empty() ? "unknown" : view) + "):\n";
  out += prompt;
  out += "\n\nTarn state (JSON, figures from Tarn's own records):\n";
  out += context;
  return out;
}

std::string refine_text(std::string_view prompt, std::string_view intent, std::string_view view, std::string_view context,
                        std::string_view draft) {
  std::string out = question_text(prompt, intent, view, context);
  out += "\n\nA local model wrote the draft answer below. Check it against the Tarn state, correct or remove anything "
         "the state does not support, and give the improved answer in the same three sections.\n\nDraft:\n";
  out += draft;
  return out;
}

std::optional<AnswerSections> split_sections(std::string_view answer) {
  std::array<std::string, 3> parts;
  int current = -1;
  bool any = false;
  std::size_t start = 0;
  while (start <= answer.size()) {
    std::size_t nl = answer.find('\n', start);
    std::string_view line = answer.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string stripped = text::trim_space(line);
    while (!stripped.empty() && (stripped.front() == '#' || stripped.front() == '*' || stripped.front() == '_'))
      stripped = text::trim_space(std::string_view(stripped).substr(1));
    std::string rest;
    int h = heading(stripped, rest);
    if (h >= 0) {
      current = h;
      any = true;
      if (!rest.empty()) parts[static_cast<std::size_t>(h)] += rest;
    } else if (current >= 0) {
      std::string& p = parts[static_cast<std::size_t>(current)];
      if (!p.empty() || !text::trim_space(line).empty()) p += (p.empty() ? "" : "\n") + std::string(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!any) return std::nullopt;
  return AnswerSections{text::trim_space(parts[0]), text::trim_space(parts[1]), text::trim_space(parts[2])};
}

}  // namespace tarn::backend::assistant
