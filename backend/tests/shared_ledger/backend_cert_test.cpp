// A real tarn-backend that reaches the shared ledger with a client certificate: the paths are
// settings, the key's passphrase lives in the desktop keyring (a private Secret Service), and
// without it the link is refused with the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../blackbox/backend_process.hpp"
#include "../secrets/keyring_session.hpp"
#include "pg_server.hpp"
#include "test_certs.hpp"
#include "wait_until.hpp"

namespace tarn::shared_ledger {
namespace {

using testing::wait_until;
using backend::testing::BackendProcess;
using backend::testing::LaunchOptions;
using backend::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// Every byte under `dir`, to look for a secret that must not be there.
std::string everything_in(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

// A private session bus and keyring for the backend this test starts.
class SharedLedgerCertificateBackend : public backend::KeyringSession {};

TEST_F(SharedLedgerCertificateBackend, TheKeyPassphraseComesFromTheSecretService) {
  std::string why;
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.why();
  const std::string phrase = "tarn key passphrase 7";
  const testing::ClientCert hers = certs.client("alice", phrase);
  ASSERT_TRUE(certs.ok()) << certs.why();
  testing::PgServer::Tls tls{certs.server_cert(), certs.server_key(), certs.ca(),
                             {"hostssl all alice 127.0.0.1/32 trust clientcert=verify-full"}};
  auto pg = testing::PgServer::start(why, &tls);
  ASSERT_NE(pg, nullptr) << why;
  pg->sql("CREATE ROLE alice LOGIN");
  pg->sql("ALTER DATABASE tarn OWNER TO alice");

  TempDir dir;
  LaunchOptions o;
  o.env = session_env();
  o.env["TARN_LOCAL_TOKEN"] = backend::testing::kToken;
  o.env["TARN_NOTIFICATION_KEYCHAIN_SERVICE"] = "tarn-test-shared-ledger-" + std::to_string(::getpid());
  auto proc = BackendProcess::start(dir.db(), o);
  ASSERT_TRUE(proc);
  httplib::Client c = proc->client();
  c.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(proc->port())},
                         {"X-Tarn-Local-Token", backend::testing::kToken},
                         {"X-Tarn-Mode", "live"}});
  json last;
  auto settings = [&] {
    auto r = c.Get("/shared-ledger");
    last = r && r->status == 200 ? json::parse(r->body) : json();
    return last;
  };
  auto link = [&](const char* state, const char* reason) {
    return wait_until([&] {
      const json s = settings();
      return s.is_object() && s["status"]["state"] == state &&
             s["status"]["detail"].get<std::string>().find(reason) != std::string::npos;
    });
  };
  ASSERT_TRUE(wait_until([&] { return settings().is_object() && last["secrets"]["store"]["available"] == true; }))
      << last.dump();

  const json cfg{{"enabled", true},        {"host", "127.0.0.1"},   {"port", pg->port()},
                 {"dbname", "tarn"},       {"user", "alice"},       {"sslmode", "verify-full"},
                 {"sslrootcert", certs.ca()}, {"sslcert", hers.cert}, {"sslkey", hers.key},
                 {"machine", "alice-laptop"}};
  auto r = c.Post("/shared-ledger", cfg.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  EXPECT_TRUE(link("unreachable", "no key passphrase is saved")) << last.dump();

  r = c.Post("/shared-ledger/secrets/key_passphrase", json{{"value", phrase}}.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  EXPECT_EQ(r->body.find(phrase), std::string::npos);
  EXPECT_TRUE(link("connected", "")) << last.dump();
  EXPECT_EQ(last["secrets"]["key_passphrase"]["configured"], true);
  EXPECT_EQ(last["settings"]["sslkey"], hers.key);
  EXPECT_EQ(last.dump().find(phrase), std::string::npos);
  EXPECT_EQ(pg->sql("SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid)"
                    " WHERE a.usename = 'alice' AND s.client_dn = '/CN=alice'")
                .at(0, 0)
                .value_or("0"),
            "1")
      << "one connection of hers, proven by her certificate";
  EXPECT_EQ(everything_in(dir.path()).find(phrase), std::string::npos) << "the passphrase is in a file";

  r = c.Delete("/shared-ledger/secrets/key_passphrase");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  EXPECT_TRUE(link("unreachable", "no key passphrase is saved")) << last.dump();
  EXPECT_EQ(last["secrets"]["key_passphrase"]["configured"], false);
}

}  // namespace
}  // namespace tarn::shared_ledger
