#include <gtest/gtest.h>

#include "platform/paths.hpp"

namespace tarn::platform {
namespace {

TEST(Paths, SupportDirFollowsXdgRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;  // none: an error
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {"relative/dir", "/home/u", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = support_dir_from(c.xdg, c.home);
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(*config_dir_from(std::nullopt, "/home/u"), "/home/u/.config");
  EXPECT_EQ(*config_dir_from("/cfg", "/home/u"), "/cfg");
}

}  // namespace
}  // namespace tarn::platform
