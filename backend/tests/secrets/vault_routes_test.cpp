#include "secrets/vault_routes.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../support/migrated_db.hpp"
#include "../support/route_call.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;
using testing::call;

class Vault : public testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    docs_ = std::make_unique<DocumentStore>(path_);
    add_vault_routes(routes_, *docs_, secrets_);
  }
  std::string db_bytes() {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(f.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  RouteTable routes_;
  MemorySecretStore secrets_;
  std::unique_ptr<DocumentStore> docs_;
};

TEST_F(Vault, KeysLiveInTheSecretStoreAndAreNeverAnswered) {
  const std::string key = "sk-proj-0123456789abcdefWXYZ";
  auto made = call(routes_, "POST", "/vault/credentials", json{{"provider", "openai"}, {"label", "work"}, {"secret", "  " + key + "\n"}});
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string id = made.body["id"];
  EXPECT_EQ(made.body["masked"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 " + made.body["fingerprint"].get<std::string>().substr(0, 6));
  EXPECT_EQ(made.raw.find("WXYZ"), std::string::npos);
  EXPECT_EQ(secrets_.get("vault/" + id), key);  // trimmed before saving
  auto list = call(routes_, "GET", "/vault/credentials");
  ASSERT_EQ(list.body["credentials"].size(), 1u);
  EXPECT_EQ(list.body["credentials"][0]["provider"], "openai");
  EXPECT_EQ(list.body["credentials"][0]["fingerprint"].get<std::string>().size(), 12u);
  EXPECT_EQ(list.raw.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(db_bytes().find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(db_bytes().find("WXYZ"), std::string::npos);

  auto patched = call(routes_, "PATCH", "/vault/credentials/" + id, json{{"secret", "sk-other-99999999abcd"}});
  ASSERT_EQ(patched.status, 200);
  EXPECT_NE(patched.body["fingerprint"], made.body["fingerprint"]);
  EXPECT_EQ(patched.body["label"], "work");
  EXPECT_EQ(secrets_.get("vault/" + id), "sk-other-99999999abcd");

  EXPECT_EQ(call(routes_, "DELETE", "/vault/credentials/" + id).status, 200);
  EXPECT_EQ(secrets_.get("vault/" + id), std::nullopt);
  EXPECT_EQ(call(routes_, "GET", "/vault/credentials").body["credentials"].size(), 0u);
  EXPECT_EQ(call(routes_, "DELETE", "/vault/credentials/" + id).status, 404);
}

TEST_F(Vault, BadInputAndDemoModesChangeNothing) {
  struct Case {
    json body;
    Mode mode;
    int status;
  } cases[] = {
      {json{{"provider", "openai"}, {"secret", "sk-abcdefgh123"}}, Mode::sandbox, 403},
      {json{{"provider", "openai"}, {"secret", "sk-abcdefgh123"}}, Mode::showcase, 403},
      {json{{"provider", "Open AI"}, {"secret", "sk-abcdefgh123"}}, Mode::live, 400},
      {json{{"provider", 7}, {"secret", "sk-abcdefgh123"}}, Mode::live, 400},
      {json{{"provider", "openai"}}, Mode::live, 400},
      {json{{"provider", "openai"}, {"secret", "short"}}, Mode::live, 400},
      {json{{"provider", "openai"}, {"secret", "sk-abc def-123456"}}, Mode::live, 400},
      {json{{"provider", "openai"}, {"secret", "sk-abc\r\nX-Evil: 1"}}, Mode::live, 400},
      {json{{"provider", "openai"}, {"secret", "sk-abcdefgh123"}, {"label", std::string(81, 'x')}}, Mode::live, 400},
  };
  for (const auto& c : cases) {
    auto r = call(routes_, "POST", "/vault/credentials", c.body, c.mode);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_TRUE(r.body.contains("detail"));
  }
  EXPECT_EQ(call(routes_, "GET", "/vault/credentials").body["credentials"].size(), 0u);
}

// A store that refuses, like a session without a Secret Service.
class RefusingStore final : public SecretStore {
 public:
  StoreState state() override { return {false, "No Secret Service."}; }
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  Result<void> put(const std::string&, const std::string&) override { return fail("No Secret Service."); }
  Result<void> erase(const std::string&) override { return fail("No Secret Service."); }
};

TEST_F(Vault, TheAssistantGetsTheNewestKeySavedForItsProvider) {
  EXPECT_EQ(saved_provider_key(*docs_, secrets_, "openai"), std::nullopt);
  auto first = call(routes_, "POST", "/vault/credentials", json{{"provider", "openai"}, {"secret", "sk-first-11111111"}});
  ASSERT_EQ(first.status, 201);
  ASSERT_EQ(call(routes_, "POST", "/vault/credentials", json{{"provider", "anthropic"}, {"secret", "sk-ant-22222222"}}).status, 201);
  EXPECT_EQ(saved_provider_key(*docs_, secrets_, "openai"), "sk-first-11111111");
  ASSERT_EQ(call(routes_, "POST", "/vault/credentials", json{{"provider", "openai"}, {"secret", "sk-second-33333333"}}).status, 201);
  EXPECT_EQ(saved_provider_key(*docs_, secrets_, "openai"), "sk-second-33333333");
  EXPECT_EQ(saved_provider_key(*docs_, secrets_, "anthropic"), "sk-ant-22222222");
  EXPECT_EQ(saved_provider_key(*docs_, secrets_, "google"), std::nullopt);
  // Removing the newest falls back to the older key, never to a removed one.
  const auto list = call(routes_, "GET", "/vault/credentials").body["credentials"];
  for (const auto& e : list) {
    if (e["provider"] == "openai" && e["id"] != first.body["id"]) {
      ASSERT_EQ(call(routes_, "DELETE", "/vault/credentials/" + e["id"].get<std::string>()).status, 200);
    }
  }
  EXPECT_EQ(saved_provider_key(*docs_, secrets_, "openai"), "sk-first-11111111");
}

TEST_F(Vault, WithoutASecretStoreNothingIsSavedAnywhere) {
  RouteTable routes;
  RefusingStore refusing;
  add_vault_routes(routes, *docs_, refusing);
  auto r = call(routes, "POST", "/vault/credentials", json{{"provider", "openai"}, {"secret", "sk-abcdefgh12345"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["detail"], "No Secret Service.");
  auto list = call(routes, "GET", "/vault/credentials");
  EXPECT_EQ(list.body["credentials"].size(), 0u);
  EXPECT_EQ(list.body["store"]["available"], false);
  EXPECT_EQ(db_bytes().find("abcdefgh12345"), std::string::npos);
}

}  // namespace
}  // namespace tarn::backend
