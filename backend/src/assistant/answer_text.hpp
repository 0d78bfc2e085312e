#pragma once
// What the assistant asks the model and how it reads the answer: the instructions, the
// question with its context, the refine request, and the split of an answer into its three
// sections ("WHAT I'M SEEING", "WHY IT MATTERS", "NEXT STEP").
#include <optional>
#include <string>
#include <string_view>

namespace tarn::backend::assistant {

std::string system_instructions();
std::string question_text(std::string_view prompt, std::string_view intent, std::string_view view, std::string_view context);
std::string refine_text(std::string_view prompt, std::string_view intent, std::string_view view, std::string_view context,
                        std::string_view draft);

struct AnswerSections {
  std::string what_im_seeing;
  std::string why_it_matters;
  std::string recommended_next_step;
};

// nullopt when the answer has none of the three headings (it is then shown as plain text).
std::optional<AnswerSections> split_sections(std::string_view answer);

}  // namespace tarn::backend::assistant
