// The real backend with a private Secret Service: Slack, Discord and webhook addresses and the
// web-push subscriptions never reach tarn.db or its write-ahead log, and an older database that
// holds them in the clear has them moved, with no copy left in its files.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../blackbox/backend_process.hpp"
#include "keyring_session.hpp"
#include "storage/document_store.hpp"
#include "storage/schema.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;
using testing::BackendProcess;
using testing::LaunchOptions;
using testing::TempDir;

const std::string kSlack = "https://hooks.slack.com/services/T0LD/B0LD/oldsecretaddress";
const std::string kDiscord = "https://discord.com/api/webhooks/42/newsecretaddress";
const std::string kPush = "https://push.example.net/send/oldpushendpoint";

// An older database: the address and a subscription stored in the clear.
void seed_older_database(const std::string& db_path) {
  {
    Database db(db_path);
    migrate(db);
  }
  DocumentStore docs(db_path);
  docs.put("settings/live",
           json{{"warning_notifications", {{"slack_webhook_url", kSlack}, {"channels", {{"slack", {{"enabled", true}, {"recipient", kSlack}}}}}}}}
               .dump(),
           1);
  docs.put("notifications/web_push/subscriptions",
           json::array({{{"endpoint", kPush}, {"keys", {{"p256dh", "BCVx"}, {"auth", "BTBZ"}}}}}).dump(), 1);
}

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file of the database, as it is on the disk right now.
std::string database_files(const TempDir& dir) {
  std::string all;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) all += bytes_of(dir.db() + suffix);
  return all;
}

json call(BackendProcess& b, const std::string& method, const std::string& path, const json& body = nullptr, int* status = nullptr) {
  auto c = b.client();
  httplib::Headers h{{"X-Tarn-Mode", "live"}};
  auto r = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
  if (!r) return nullptr;
  if (status) *status = r->status;
  return json::parse(r->body, nullptr, false);
}

class SecretAddresses : public KeyringSession {
 protected:
  LaunchOptions with_keyring() {
    LaunchOptions o = testing::with_token();
    for (const auto& [k, v] : session_env()) o.env[k] = v;
    o.env["TARN_NOTIFICATION_KEYCHAIN_SERVICE"] = "tarn-test-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return o;
  }
};

TEST_F(SecretAddresses, NeverInTheDatabaseFilesAndMovedOutOfAnOlderDatabase) {
  TempDir dir;
  seed_older_database(dir.db());
  ASSERT_NE(database_files(dir).find(kSlack), std::string::npos) << "the older database holds it in the clear";
  const LaunchOptions o = with_keyring();
  auto b = BackendProcess::start(dir.db(), o);
  ASSERT_TRUE(b);
  EXPECT_EQ(call(*b, "GET", "/settings")["warning_notifications"]["slack_webhook_url"], kSlack);
  EXPECT_EQ(call(*b, "GET", "/notifications/status")["web_push"]["subscriptions"], 1);

  int status = 0;
  // The page sends the whole alert settings back, the Slack address as it read it.
  json wn = call(*b, "GET", "/settings")["warning_notifications"];
  wn["discord_webhook_url"] = kDiscord;
  wn["channels"]["discord"] = {{"enabled", true}, {"recipient", kDiscord}};
  call(*b, "POST", "/settings", json{{"warning_notifications", wn}}, &status);
  ASSERT_EQ(status, 200);
  const std::string files = database_files(dir);
  for (const std::string& secret : {kSlack, kDiscord, kPush}) {
    EXPECT_EQ(files.find(secret), std::string::npos) << secret << " is in tarn.db's files";
  }
  EXPECT_EQ(files.find("oldsecretaddress"), std::string::npos);

  // Kept across a restart, from the keyring.
  b->signal(SIGTERM);
  ASSERT_EQ(b->wait_exit(std::chrono::seconds(20)), 0) << b->output();
  b = BackendProcess::start(dir.db(), o);
  ASSERT_TRUE(b);
  wn = call(*b, "GET", "/settings")["warning_notifications"];
  EXPECT_EQ(wn["slack_webhook_url"], kSlack);
  EXPECT_EQ(wn["channels"]["discord"]["recipient"], kDiscord);
  EXPECT_EQ(database_files(dir).find(kDiscord), std::string::npos);
}

TEST(SecretAddressesWithoutKeyring, AnOlderDatabasesAddressKeepsWorkingAndANewOneIsRefused) {
  TempDir dir;
  seed_older_database(dir.db());
  auto b = BackendProcess::start(dir.db(), testing::with_token());  // no session bus at all
  ASSERT_TRUE(b);
  EXPECT_EQ(call(*b, "GET", "/settings")["warning_notifications"]["slack_webhook_url"], kSlack);
  EXPECT_EQ(call(*b, "GET", "/notifications/status")["web_push"]["subscriptions"], 1);
  int status = 0;
  const json refused = call(*b, "POST", "/settings", json{{"warning_notifications", {{"discord_webhook_url", kDiscord}}}}, &status);
  EXPECT_EQ(status, 503) << refused.dump();
  EXPECT_EQ(database_files(dir).find(kDiscord), std::string::npos);
  // Everything else is saved as before.
  call(*b, "POST", "/settings", json{{"warning_notifications", {{"telegram_chat_id", "@ops"}}}}, &status);
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace tarn::backend
