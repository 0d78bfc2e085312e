#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "desktop/assembly.hpp"
#include "platform/fake/fake_platform.hpp"
#include "prefs/halo_ghost.hpp"

namespace tarn::desktop {
namespace {

using Strings = std::vector<std::string>;

// The assembled desktop on the fake platform with real preference files in a temp folder.
class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-assembly-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    AssemblyInputs in;
    in.platform = &platform_;
    in.prefs = prefs::PrefsContext{[this]() -> Result<std::filesystem::path> { return dir_; }, &platform_};
    in.api_base = &api_;
    in.background = &background_;
    in.local_token = [] { return std::string("tok"); };
    in.diagnostic = [this](const std::string& l) { log_.push_back(l); };
    in.bundle_identifier = "dev.tarnmonitor.desktop.test";
    in.production_identifier = "dev.tarnmonitor.desktop";
    desktop_ = assemble_desktop(std::move(in));
    desktop_->register_commands(table_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result<json::Value> call(const std::string& name, json::Value args = json::Value::object()) {
    return table_.dispatch(name, args);
  }

  std::filesystem::path dir_;
  platform::fake::FakePlatform platform_;
  core::ApiBaseState api_;
  core::BackgroundMonitoringState background_;
  std::vector<std::string> log_;
  std::unique_ptr<DesktopAssembly> desktop_;
  commands::CommandTable table_;
};

TEST_F(AssemblyTest, RegistersTheWindowAndDesktopCommands) {
  const Strings want{"get_autostart_state",       "get_global_shortcuts",     "hide_detached_assistant",  "hide_detached_cockpit",
                     "hide_ghost_window_cmd",     "hide_halo_cockpit",        "hide_mini_cockpit",
                     "open_detached_assistant",   "open_detached_cockpit",    "open_external_url",
                     "open_ghost_window",         "open_halo_cockpit",        "open_mini_cockpit",
                     "read_system_clipboard_text", "resize_assistant",        "resize_cockpit",
                     "resize_mini_cockpit",       "send_native_notification", "set_autostart_state",
                     "set_background_monitoring", "show_main_window",         "toggle_detached_cockpit",
                     "toggle_halo_cockpit"};
  EXPECT_EQ(table_.names(), want);
}

TEST_F(AssemblyTest, CommandsBeforeAndAfterTheBackendIsHealthy) {
  EXPECT_EQ(call("open_halo_cockpit").error(), "Desktop API base is unavailable.");
  EXPECT_EQ(call("show_main_window").error(), "Desktop API base is unavailable.");
  EXPECT_TRUE(platform_.created_labels().empty());
  core::publish_api_base(api_, 8123);
  ASSERT_TRUE(call("show_main_window").ok());
  ASSERT_TRUE(call("open_halo_cockpit").ok());
  EXPECT_NE(platform_.window("halo")->spec().initialization_script.find("\"http://127.0.0.1:8123\""), std::string::npos);
  EXPECT_EQ(log_, (Strings{"Main window created.", "Main window shown.", "Main window focused."}));
}

TEST_F(AssemblyTest, ArgumentDecodingOfTheWindowAndDesktopCommands) {
  EXPECT_TRUE(call("resize_cockpit", {{"height", 300}}).ok());
  EXPECT_TRUE(call("resize_cockpit", {{"height", 300.0}, {"extra", true}}).ok());
  EXPECT_EQ(call("resize_cockpit", {{"width", 500}}).error(), "command resize_cockpit missing required key height");
  const auto wrong = call("resize_cockpit", {{"height", "300"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("invalid args `height` for command `resize_cockpit`: ", 0), 0U) << wrong.error();
  EXPECT_EQ(call("send_native_notification", {{"body", "x"}}).error(),
            "command send_native_notification missing required key title");
  auto posted = call("send_native_notification", {{"title", " Budget "}, {"body", nullptr}});
  ASSERT_TRUE(posted.ok());
  EXPECT_EQ((*posted)["status"], "posted_local");
  ASSERT_EQ(platform_.notifications().size(), 1U);
  EXPECT_EQ(platform_.notifications()[0].body, std::nullopt);
  EXPECT_EQ((*call("get_autostart_state"))["status"], "autostart_unavailable") << "a test identity";
  EXPECT_EQ(call("open_external_url", {{"url", "file:///etc/passwd"}}).error(), "Only http/https URLs can be opened.");
  EXPECT_EQ(*call("read_system_clipboard_text"), "");
}

TEST_F(AssemblyTest, BackgroundMonitoringDecidesTheMainWindowClose) {
  core::publish_api_base(api_, 8123);
  ASSERT_TRUE(call("show_main_window").ok());
  ASSERT_TRUE(call("set_background_monitoring", {{"enabled", true}})->is_null());
  ASSERT_TRUE(platform_.create_tray(platform::TraySpec{}).ok());  // a tray the desktop shows
  auto main = platform_.window("main");
  EXPECT_TRUE(main->fire_close_requested().close_prevented());
  EXPECT_TRUE(platform_.exit_requests().empty());
  ASSERT_TRUE(call("set_background_monitoring", {{"enabled", false}}).ok());
  EXPECT_FALSE(main->fire_close_requested().close_prevented());
  EXPECT_EQ(platform_.exit_requests(), std::vector<int>{0});
}

TEST_F(AssemblyTest, MovingHaloWritesItsLogicalPositionAndKeepsTheOtherFields) {
  core::publish_api_base(api_, 8123);
  prefs::HaloPrefs saved = prefs::halo_prefs_default();
  saved.gauge_count = 3;
  saved.size = prefs::HaloSize{260, 260};
  ASSERT_TRUE(prefs::save_halo_prefs_internal(desktop_->inputs.prefs.data_dir, saved).ok());
  ASSERT_TRUE(call("open_halo_cockpit").ok());
  auto halo = platform_.window("halo");
  halo->set_scale(2.0);
  halo->fire_moved({401, 201});
  auto loaded = prefs::load_halo_prefs_internal(desktop_->inputs.prefs.data_dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->position.has_value());
  EXPECT_EQ(*loaded->position, (prefs::CockpitPosition{201, 101}));
  EXPECT_EQ(loaded->gauge_count, 3);
  EXPECT_EQ(loaded->size, saved.size);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "halo_prefs.json"));
}

}  // namespace
}  // namespace tarn::desktop
