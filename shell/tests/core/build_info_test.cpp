#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "config/build_info.hpp"
#include "config/permissions.hpp"
#include "config/source_identity.hpp"
#include "core/identity.hpp"

namespace tarn::build_info {
namespace {

bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// What other programs read: the version the package and the shell report (three dotted
// numbers), the production identity's instance port, the source identity of this build.
TEST(BuildInfo, IdentityValues) {
  EXPECT_TRUE(std::regex_match(std::string(kVersion), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << kVersion;
  EXPECT_FALSE(kBundleIdentifier.empty());
  EXPECT_EQ(core::single_instance_port(kProductionIdentifier), 45777);
  EXPECT_EQ(kSourceDigest.size(), 64u);
  EXPECT_TRUE(is_hex(kSourceDigest));
  EXPECT_TRUE(kGitCommit.empty() || (kGitCommit.size() == 40 && is_hex(kGitCommit)));
  EXPECT_TRUE(kShellSourceDir.ends_with("/shell"));
  EXPECT_EQ(std::string(kShellSourceDir), std::string(kRepositoryPath) + "/shell");
}

TEST(BuildInfo, BundleIconsArePresent) {
  const std::vector<std::pair<std::string, std::string>> magic = {
      {"icons/icon.png", "\x89PNG"}, {"icons/icon.icns", "icns"}, {"icons/icon.ico", std::string("\0\0\1\0", 4)}};
  ASSERT_EQ(std::size(kIcons), magic.size());
  for (std::size_t i = 0; i < magic.size(); ++i) {
    EXPECT_EQ(kIcons[i], magic[i].first);
    std::ifstream in(std::string(kShellSourceDir) + "/config/" + magic[i].first, std::ios::binary);
    std::string head(magic[i].second.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, magic[i].second) << magic[i].first;
  }
}

TEST(Permissions, SharedSetForTheSixWindowsOnly) {
  struct Case {
    std::string_view label, group, name;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "windows", "set size", true},
      {"ghost", "windows", "start dragging", true},
      {"halo", "events", "listen", true},
      {"assistant", "tray", "set tooltip", true},
      {"cockpit-mini", "windows", "scale factor", true},
      {"ghost", "notification", "notify", false},
      {"main", "autostart", "enable", false},
      {"main", "global shortcut", "register", false},
      {"main", "windows", "close", false},
      {"main", "windows", "set position", false},
      {"devtools", "events", "listen", false},
      {"Main", "events", "listen", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_may_invoke(c.label, c.group, c.name), c.allowed) << c.label << " " << c.group << " " << c.name;
  }
}

}  // namespace
}  // namespace tarn::build_info
