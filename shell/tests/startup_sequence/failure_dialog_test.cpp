#include "startup_sequence/failure_dialog.hpp"

#include <gtest/gtest.h>

namespace tarn::startup_sequence {
namespace {

TEST(FailureDialog, DetailIsTrimmedAndCutAt700Scalars) {
  const std::string e700 = [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "\u00e9";
    return s;
  }();
  struct Case {
    std::string message;
    std::string detail;
  };
  const Case cases[] = {
      {std::string(700, 'x'), std::string(700, 'x')},
      {std::string(701, 'x'), std::string(700, 'x') + "\u2026"},
      {" \n\t" + std::string(701, 'y') + "\n ", std::string(700, 'y') + "\u2026"},
      {e700, e700},
      {e700 + "z", e700 + "\u2026"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_dialog_detail(c.message), c.detail) << c.message.size();
  }
}

TEST(FailureDialog, ZenityGetsTheSameTitleDetailButtonAndTimeoutAsAVector) {
  EXPECT_EQ(failure_dialog_zenity_argv(" <b>$(rm -rf /)</b> "),
            (std::vector<std::string>{"zenity", "--error", "--no-markup", "--title", "Tarn-Monitor could not start",
                                      "--text", "<b>$(rm -rf /)</b>", "--ok-label", "Quit", "--timeout", "300"}));
}

TEST(FailureDialog, WithoutZenityTheToolkitAlertIsShown) {
  using backend_supervision::ToolRun;
  struct Case {
    const char* what;
    Result<ToolRun> run;
    bool toolkit;
  };
  const Case cases[] = {
      {"dismissed", ToolRun{true, 0, 0, "", ""}, false},
      {"timed out", ToolRun{true, 5, 0, "", ""}, false},
      {"not installed", fail("No such file or directory"), true},
      {"not found by the lookup", ToolRun{true, 127, 0, "", ""}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv;
    std::vector<std::string> shown;
    show_alert(
        "Title", "  Backend did not start. ", [&](const std::string& t, const std::string& d) { shown = {t, d}; },
        [&](const std::vector<std::string>& a) {
          argv = a;
          return c.run;
        });
    EXPECT_EQ(argv.at(0), "zenity") << c.what;
    EXPECT_EQ(argv.at(4), "Title") << c.what;
    const std::vector<std::string> want =
        c.toolkit ? std::vector<std::string>{"Title", "Backend did not start."} : std::vector<std::string>{};
    EXPECT_EQ(shown, want) << c.what;
  }
}

}  // namespace
}  // namespace tarn::startup_sequence
