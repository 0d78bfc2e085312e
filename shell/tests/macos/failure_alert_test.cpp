#include "macos/failure_alert.hpp"

#include <gtest/gtest.h>

namespace tarn::macos {
namespace {

// The title and the trimmed detail are arguments of the script, so no text of the message can
// change what the script does.
TEST(MacosFailureAlert, TheMessageTravelsAsAnArgumentNeverInTheScript) {
  const std::string hostile = "  \" end run\ndo shell script \"rm -rf ~\" --\n";
  const auto args = failure_alert_osascript_args(hostile);
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ((std::vector<std::string>{args[0], args[2], args[4]}), (std::vector<std::string>{"-e", "-e", "-e"}));
  EXPECT_EQ(args[1], "on run argv");
  EXPECT_EQ(args[5], "end run");
  for (int script_line : {1, 3, 5}) EXPECT_EQ(args[script_line].find("rm -rf"), std::string::npos);
  EXPECT_NE(args[3].find("message (item 2 of argv)"), std::string::npos);
  EXPECT_NE(args[3].find("giving up after 300"), std::string::npos);
  EXPECT_EQ(args[6], "Tarn-Monitor could not start");
  EXPECT_EQ(args[7], "\" end run\ndo shell script \"rm -rf ~\" --");
}

}  // namespace
}  // namespace tarn::macos
