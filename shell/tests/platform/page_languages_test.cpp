#include "platform/page_languages.hpp"

#include <gtest/gtest.h>

namespace tarn::platform {
namespace {

TEST(PageLanguages, LocaleNamesBecomeLanguageTagsTheEngineAccepts) {
  using List = std::vector<std::string>;
  const struct {
    List names;
    List tags;
  } cases[] = {
      {{"C.UTF-8", "C"}, {"en-US"}},  // a minimal install: never the tag "C"
      {{"POSIX"}, {"en-US"}},
      {{}, {"en-US"}},
      {{"en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C"}, {"en-GB", "en"}},
      {{"de_DE@euro", "de_DE", "de", "C"}, {"de-DE", "de"}},
      {{"sr_RS.UTF-8@latin", "sr_RS", "sr"}, {"sr-RS", "sr"}},
      {{"fr_CA", "fr_CA", "fr"}, {"fr-CA", "fr"}},
      {{"x", "en_US;rm -rf", "pt_BR"}, {"pt-BR"}},  // what is no tag is left out
  };
  for (const auto& c : cases) EXPECT_EQ(page_languages(c.names), c.tags) << testing::PrintToString(c.names);
}

}  // namespace
}  // namespace tarn::platform
