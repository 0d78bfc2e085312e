#include "macos/browser_tools.hpp"

#include <gtest/gtest.h>

namespace tarn::macos {
namespace {

using Strings = std::vector<std::string>;

TEST(MacosBrowserTools, DetectionOutputAndOpenArguments) {
  const auto args = default_browser_osascript_args();
  ASSERT_EQ(args.size(), 4U);
  EXPECT_EQ((Strings{args[0], args[1], args[2]}), (Strings{"-l", "JavaScript", "-e"}));
  EXPECT_NE(args[3].find("URLForApplicationToOpenURL"), std::string::npos);

  const auto chrome = parse_default_browser_output("  /Applications/Google Chrome.app \n COM.Google.Chrome \n");
  ASSERT_TRUE(chrome.has_value());
  EXPECT_EQ(chrome->app_path, "/Applications/Google Chrome.app");
  EXPECT_EQ(chrome->bundle_id, "COM.Google.Chrome");
  EXPECT_EQ(open_args("https://x.test/", chrome),
            (Strings{"-n", "-a", "/Applications/Google Chrome.app", "--args", "https://x.test/"}));

  const auto safari = parse_default_browser_output("/Applications/Safari.app\ncom.apple.Safari\n");
  EXPECT_EQ(open_args("https://x.test/", safari), Strings{"https://x.test/"});
  EXPECT_EQ(parse_default_browser_output(""), std::nullopt);
  EXPECT_EQ(parse_default_browser_output("/Applications/Safari.app"), std::nullopt);
  EXPECT_EQ(open_args("https://x.test/", parse_default_browser_output("\ncom.google.chrome")),
            Strings{"https://x.test/"}) << "no application path, no new instance";
  EXPECT_EQ(parse_default_browser_output("/A\xFF.app\ncom.brave.Browser")->app_path, "/A\xEF\xBF\xBD.app");
  EXPECT_EQ(pbpaste_environment(),
            (std::vector<std::pair<std::string, std::string>>{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}}));
}

TEST(MacosBrowserTools, ToolOutcomes) {
  const struct {
    ToolRun run;
    std::string open, paste;  // the answer text: error, "ok", or the clipboard text
  } cases[] = {
      {{std::string("No such file or directory"), 0, ""}, "Failed to open URL: No such file or directory", "No such file or directory"},
      {{std::nullopt, 1, ""}, "URL opener exited with status 1", "clipboard read failed"},
      {{std::nullopt, 0, ""}, "ok", ""},
      {{std::nullopt, 0, " two\nlines "}, "ok", " two\nlines "},
      {{std::nullopt, 0, "\xC3\x28"}, "ok", "clipboard text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto opened = open_outcome(c.run);
    EXPECT_EQ(opened.ok() ? std::string("ok") : opened.error(), c.open);
    auto pasted = pbpaste_outcome(c.run);
    EXPECT_EQ(pasted.ok() ? *pasted : pasted.error(), c.paste);
  }
}

}  // namespace
}  // namespace tarn::macos
