// The settings endpoints of the shared ledger: a save is checked against the revision the form
// was read at, and a refused one changes nothing; secrets go to the store or say why not.
#include <gtest/gtest.h>

#include "../support/migrated_db.hpp"
#include "../support/route_call.hpp"
#include "shared_ledger/shared_ledger_routes.hpp"

namespace tarn::shared_ledger {
namespace {

using backend::testing::call;
using nlohmann::json;

// A store that refuses, like a session without a Secret Service.
class RefusingStore final : public backend::SecretStore {
 public:
  backend::StoreState state() override { return {false, "No Secret Service."}; }
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  Result<void> put(const std::string&, const std::string&) override { return fail("No Secret Service."); }
  Result<void> erase(const std::string&) override { return fail("No Secret Service."); }
};

class SharedLedgerRoutes : public backend::testing::MigratedDb {
 protected:
  void mount(backend::SecretStore& secrets) {
    docs = std::make_unique<backend::DocumentStore>(path_);
    SharedLedger::Options o;
    o.outbox_path = (dir_ / "outbox.db").string();
    ledger = std::make_unique<SharedLedger>(o);
    if (auto saved = load_saved_config(*docs)) ledger->configure(*saved);  // as at the backend's start
    RouteDeps d;
    d.ledger = ledger.get();
    d.docs = docs.get();
    d.secrets = &secrets;
    d.policy = [] { return proxy::Policy{}; };
    d.cycle_start = [](std::int64_t now) { return now; };
    d.local_spend = [](std::int64_t) { return LocalSpend{}; };
    d.now_ms = [] { return std::int64_t{1'800'000'000'000}; };
    routes = std::make_unique<backend::RouteTable>();
    add_shared_ledger_routes(*routes, std::move(d));
  }
  void TearDown() override {
    routes.reset();
    ledger.reset();
    docs.reset();
    MigratedDb::TearDown();
  }
  json get() { return call(*routes, "GET", "/shared-ledger").body; }

  std::unique_ptr<backend::DocumentStore> docs;
  std::unique_ptr<SharedLedger> ledger;
  std::unique_ptr<backend::RouteTable> routes;
};

TEST_F(SharedLedgerRoutes, ASaveOverAnotherWindowsNewerOneIsRefusedAndChangesNothing) {
  backend::MemorySecretStore secrets;
  mount(secrets);
  ASSERT_EQ(get()["revision"], 0);
  auto first = call(*routes, "POST", "/shared-ledger", json{{"machine", "laptop"}, {"expected_revision", 0}});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["revision"], 1);

  struct Case {
    json body;
    int status;
    const char* detail;
  };
  const std::vector<Case> refused{
      {{{"machine", "desk"}, {"expected_revision", 0}}, 409, "changed in another window first (revision 1)"},
      {{{"machine", "desk"}, {"expected_revision", "1"}}, 400, "expected_revision must be"},
      {{{"machnie", "desk"}, {"expected_revision", 1}}, 400, "Unknown shared ledger setting \"machnie\""},
      {{{"machine", "desk"}, {"sslcert", "client.crt"}}, 400, "sslcert must be an absolute file path"},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.body.dump());
    auto r = call(*routes, "POST", "/shared-ledger", k.body);
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_NE(r.body.value("detail", "").find(k.detail), std::string::npos) << r.raw;
    if (k.status == 409) {
      EXPECT_EQ(r.body["revision"], 1);
    }
    const json now = get();
    EXPECT_EQ(now["settings"]["machine"], "laptop");
    EXPECT_EQ(now["revision"], 1);
  }

  // Scripts may send a partial update without a revision; the form always names one.
  auto paths = call(*routes, "POST", "/shared-ledger",
                    json{{"sslcert", "/etc/tarn/alice.crt"}, {"sslkey", "/etc/tarn/alice.key"}});
  ASSERT_EQ(paths.status, 200) << paths.raw;
  EXPECT_EQ(paths.body["revision"], 2);
  EXPECT_EQ(paths.body["settings"]["sslkey"], "/etc/tarn/alice.key");
  EXPECT_EQ(paths.body["settings"]["machine"], "laptop");
  // The revision is the saved document's: it holds across a restart.
  mount(secrets);
  EXPECT_EQ(get()["revision"], 2);
  EXPECT_EQ(get()["settings"]["sslcert"], "/etc/tarn/alice.crt");
}

TEST_F(SharedLedgerRoutes, SecretsAreSavedAndClearedOrTheStoresRefusalIsAnswered) {
  backend::MemorySecretStore secrets;
  mount(secrets);
  for (const char* name : {"password", "key_passphrase"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/shared-ledger/secrets/") + name;
    auto saved = call(*routes, "POST", path, json{{"value", "correct horse"}});
    ASSERT_EQ(saved.status, 200) << saved.raw;
    EXPECT_EQ(saved.body["secret"]["configured"], true);
    EXPECT_EQ(saved.raw.find("correct horse"), std::string::npos);
    EXPECT_EQ(get()["secrets"][name]["configured"], true);
    auto cleared = call(*routes, "DELETE", path);
    ASSERT_EQ(cleared.status, 200) << cleared.raw;
    EXPECT_EQ(cleared.body["secret"]["configured"], false);
    EXPECT_EQ(get()["secrets"][name]["configured"], false);
  }
  RefusingStore refusing;
  mount(refusing);
  for (const char* method : {"POST", "DELETE"}) {
    auto r = call(*routes, method, "/shared-ledger/secrets/password", json{{"value", "x"}});
    EXPECT_EQ(r.status, 503) << method;
    EXPECT_EQ(r.body["detail"], "No Secret Service.") << method;
  }
}

}  // namespace
}  // namespace tarn::shared_ledger
