#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/autostart.hpp"
#include "desktop/notifications.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/xdg_autostart.hpp"

namespace tarn::desktop {
namespace {

using platform::fake::FakePlatform;

const char* kPosted = "Notification posted to the OS while the app is open. This is not delivery or user-read proof.";

TEST(Notifications, StatusObjectsAndWhatIsPosted) {
  const struct {
    std::string title;
    std::optional<std::string> body;
    bool service_fails;
    json::Value answer;
    std::optional<platform::Notification> posted;
  } cases[] = {
      {"   ", "body", false,
       {{"detail", "Native desktop notification requires a non-empty title."}, {"ok", false}, {"status", "invalid_payload"}},
       std::nullopt},
      {"  Budget 80%  ", std::nullopt, false, {{"detail", kPosted}, {"ok", true}, {"status", "posted_local"}},
       platform::Notification{"Budget 80%", std::nullopt}},
      {"T", " \t\n ", false, {{"detail", kPosted}, {"ok", true}, {"status", "posted_local"}},
       platform::Notification{"T", std::nullopt}},
      {"T", "  spend is high \n", false, {{"detail", kPosted}, {"ok", true}, {"status", "posted_local"}},
       platform::Notification{"T", "spend is high"}},
      {"T", std::nullopt, true,
       {{"detail", "Native desktop notification failed: org.freedesktop.DBus.Error.ServiceUnknown"},
        {"ok", false},
        {"status", "native_error"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    if (c.service_fails) p.fail("post_notification", "org.freedesktop.DBus.Error.ServiceUnknown");
    const auto answer = send_native_notification(p, c.title, c.body);
    EXPECT_EQ(json::write_compact(answer), json::write_compact(c.answer)) << c.title;
    EXPECT_EQ(p.notifications().size(), c.posted ? 1U : 0U);
    if (c.posted && !p.notifications().empty()) {
      EXPECT_EQ(p.notifications()[0].title, c.posted->title);
      EXPECT_EQ(p.notifications()[0].body, c.posted->body);
    }
  }
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");
}

TEST(Autostart, AnswersAndLoginItemCalls) {
  const std::string unavailable =
      R"({"detail":"Autostart is disabled for non-production identities.","ok":false,"status":"autostart_unavailable"})";
  {
    FakePlatform p;
    EXPECT_EQ(json::write_compact(get_autostart_state(p, false)), unavailable);
    EXPECT_EQ(json::write_compact(set_autostart_state(p, false, true)), unavailable);
    EXPECT_TRUE(p.calls().empty()) << "the login item is not touched";
  }
  {
    FakePlatform p;
    p.set_login_item(true);
    EXPECT_EQ(json::write_compact(get_autostart_state(p, true)), R"({"enabled":true,"ok":true})");
    EXPECT_EQ(json::write_compact(set_autostart_state(p, true, true)), R"({"enabled":true,"ok":true})");
    EXPECT_EQ(p.calls(), (std::vector<std::string>{"login_item_enabled", "login_item_enabled", "login_item_enabled"}));
    EXPECT_EQ(json::write_compact(set_autostart_state(p, true, false)), R"({"enabled":false,"ok":true})");
    EXPECT_FALSE(p.login_item());
  }
  {
    FakePlatform p;
    p.fail("login_item_enabled", "unreadable");
    EXPECT_EQ(json::write_compact(get_autostart_state(p, true)),
              R"({"detail":"Autostart state could not be read: unreadable","ok":false,"status":"autostart_unavailable"})");
    p.clear_calls();
    EXPECT_EQ(json::write_compact(set_autostart_state(p, true, false)), R"({"enabled":false,"ok":true})");
    EXPECT_EQ(p.calls(), (std::vector<std::string>{"login_item_enabled", "login_item_enabled"}));
    p.fail("enable_login_item", "read-only folder");
    EXPECT_EQ(json::write_compact(set_autostart_state(p, true, true)),
              R"({"detail":"Autostart update failed: read-only folder","ok":false,"status":"autostart_error"})");
  }
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(XdgAutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  platform::XdgAutostart item(root_ / "autostart", "dev.tarnmonitor.desktop", "/opt/tarn monitor/tarn-monitor-desktop",
                              "Tarn-Monitor");
  EXPECT_EQ(item.entry_path(), root_ / "autostart" / "dev.tarnmonitor.desktop.desktop");
  EXPECT_FALSE(*item.is_enabled());
  EXPECT_TRUE(item.disable().ok()) << "disabling an absent entry is fine";
  ASSERT_TRUE(item.enable().ok());
  EXPECT_TRUE(*item.is_enabled());
  std::string text;
  if (FILE* f = std::fopen(item.entry_path().c_str(), "rb")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Tarn-Monitor\nExec=\"/opt/tarn monitor/tarn-monitor-desktop\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "autostart"), {}), 1) << "no temporary left";

  std::ofstream(item.entry_path()) << "[Desktop Entry]\nExec=x\nHidden=true\n";
  EXPECT_FALSE(*item.is_enabled()) << "a hidden entry is off";
  ASSERT_TRUE(item.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(item.entry_path()));
}

TEST_F(XdgAutostartTest, LoginsStartTheLauncherAndAStaleEntryIsRewritten) {
  std::filesystem::create_directories(root_ / "bin");
  std::ofstream(root_ / "bin/tarn-monitor-desktop") << "";
  std::ofstream(root_ / "bin/tarn-monitor-desktop-gtk") << "";
  EXPECT_EQ(platform::autostart_program((root_ / "bin/tarn-monitor-desktop-gtk").string()),
            (root_ / "bin/tarn-monitor-desktop").string());
  EXPECT_EQ(platform::autostart_program("/elsewhere/tarn-monitor-desktop-gtk"), "/elsewhere/tarn-monitor-desktop-gtk")
      << "no launcher beside it";
  EXPECT_EQ(platform::autostart_program("/usr/bin/tarn-monitor-desktop"), "/usr/bin/tarn-monitor-desktop");

  platform::XdgAutostart item(root_ / "autostart", "dev.tarnmonitor.desktop", "/usr/bin/tarn-monitor-desktop", "Tarn-Monitor");
  EXPECT_FALSE(*item.rewrite_if_stale()) << "no entry: nothing to rewrite";
  std::filesystem::create_directories(root_ / "autostart");
  std::ofstream(item.entry_path()) << "[Desktop Entry]\nType=Application\nExec=/old/place/tarn-monitor-desktop-gtk\n";
  EXPECT_TRUE(*item.rewrite_if_stale());
  std::ifstream in(item.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), item.entry_text());
  EXPECT_FALSE(*item.rewrite_if_stale()) << "an entry that is up to date is left alone";
  std::ofstream(item.entry_path()) << "[Desktop Entry]\nExec=/old\nHidden=true\n";
  EXPECT_FALSE(*item.rewrite_if_stale()) << "an entry the user switched off stays off";
}

TEST(DesktopExecQuote, QuotesReservedCharacters) {
  EXPECT_EQ(platform::desktop_exec_quote("/usr/bin/tarn"), "/usr/bin/tarn");
  EXPECT_EQ(platform::desktop_exec_quote("/a b/$x`y\"z\\"), "\"/a b/\\$x\\`y\\\"z\\\\\"");
  EXPECT_EQ(platform::desktop_exec_quote("/opt/100%/t"), "/opt/100%%/t");
}

}  // namespace
}  // namespace tarn::desktop
