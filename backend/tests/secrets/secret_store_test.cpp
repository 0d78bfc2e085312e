// The desktop Secret Service through libsecret, on a private D-Bus session with its own
// gnome-keyring, and the refusal when a session has none.
#include "secrets/secret_store.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "keyring_session.hpp"

namespace tarn::backend {
namespace {

namespace fs = std::filesystem;

TEST_F(KeyringSession, SavesReadsAndClearsPerServiceName) {
  auto a = make_secret_service_store("tarn-test-aaaa.notifications");
  auto b = make_secret_service_store("tarn-test-bbbb.notifications");
  ASSERT_TRUE(a->state().available) << a->state().detail;
  ASSERT_TRUE(a->put("notifications/telegram_bot_token", "123:secret-A"));
  ASSERT_TRUE(b->put("notifications/telegram_bot_token", "123:secret-B"));
  EXPECT_EQ(a->get("notifications/telegram_bot_token"), "123:secret-A");
  EXPECT_EQ(b->get("notifications/telegram_bot_token"), "123:secret-B");
  ASSERT_TRUE(a->put("notifications/telegram_bot_token", "123:replaced"));
  EXPECT_EQ(a->get("notifications/telegram_bot_token"), "123:replaced");
  ASSERT_TRUE(a->erase("notifications/telegram_bot_token"));
  EXPECT_EQ(a->get("notifications/telegram_bot_token"), std::nullopt);
  EXPECT_EQ(b->get("notifications/telegram_bot_token"), "123:secret-B");  // isolated identities stay apart
  EXPECT_TRUE(a->erase("never-saved"));  // clearing nothing is not an error
}

TEST(SecretStoreWithoutService, RefusesClearlyAndStoresNothing) {
  const fs::path empty = fs::temp_directory_path() / ("tarn-nobus-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  const std::string saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  const std::string saved_run = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
  auto store = make_secret_service_store("tarn-test-none.notifications");
  const StoreState st = store->state();
  EXPECT_FALSE(st.available);
  EXPECT_NE(st.detail.find("No Secret Service"), std::string::npos);
  auto put = store->put("k", "value");
  EXPECT_FALSE(put);
  EXPECT_NE(put.error().find("cannot be saved"), std::string::npos);
  EXPECT_EQ(store->get("k"), std::nullopt);
  if (!saved_bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (!saved_run.empty()) ::setenv("XDG_RUNTIME_DIR", saved_run.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(empty);
}

TEST(SecretNames, ServiceNameAndFingerprint) {
  EXPECT_EQ(secret_service_name([](const char*) -> const char* { return nullptr; }), "tarn-monitor.notifications");
  EXPECT_EQ(secret_service_name([](const char*) -> const char* { return "tarn-test-0123456789abcdef.notifications"; }),
            "tarn-test-0123456789abcdef.notifications");
  const std::string f = secret_fingerprint("telegram_bot_token", "123:abc");
  EXPECT_EQ(f.size(), 12u);
  EXPECT_EQ(f, secret_fingerprint("telegram_bot_token", "123:abc"));
  EXPECT_NE(f, secret_fingerprint("telegram_bot_token", "123:abd"));
  EXPECT_NE(f, secret_fingerprint("pushover_app_token", "123:abc"));
  EXPECT_EQ(f.find("abc"), std::string::npos);
}

}  // namespace
}  // namespace tarn::backend
