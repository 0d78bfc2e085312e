// A role that logs in with a client certificate instead of a password, over TLS that checks the
// server: the key's passphrase comes from the secret store, and a wrong or missing certificate,
// key or passphrase is refused with the server's or the key's own reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "pg_server.hpp"
#include "shared_ledger/ledger_config.hpp"
#include "shared_ledger/shared_ledger.hpp"
#include "test_certs.hpp"
#include "wait_until.hpp"

namespace tarn::shared_ledger {
namespace {

using testing::epoch_ms;
using testing::ClientCert;
using testing::PgServer;
using Outcome = proxy::SharedVerdict::Outcome;
namespace fs = std::filesystem;

class ClientCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs.ok()) << certs.why();
    // Alice has no password: only a certificate of hers, signed by the CA, lets her in.
    PgServer::Tls tls{certs.server_cert(), certs.server_key(), certs.ca(),
                      {"hostssl all alice 127.0.0.1/32 trust clientcert=verify-full"}};
    std::string why;
    pg = PgServer::start(why, &tls);
    ASSERT_NE(pg, nullptr) << why;
    pg->sql("CREATE ROLE alice LOGIN");
    pg->sql("ALTER DATABASE tarn OWNER TO alice");  // her first connection makes the tables
    dir = fs::temp_directory_path() / ("tarn-sl-cert-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    limit.label = "Global";
    limit.window = proxy::Window::cycle;
    limit.limit = 100;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  LedgerConfig config(const ClientCert& cert) const {
    LedgerConfig c;
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = pg->port();
    c.user = "alice";
    c.sslmode = "verify-full";
    c.sslrootcert = certs.ca();
    c.sslcert = cert.cert;
    c.sslkey = cert.key;
    c.machine = "alice-laptop";
    c.shared_limits = {limit_key(limit)};
    return c;
  }

  struct Attempt {
    proxy::SharedVerdict verdict;
    std::string detail;
    std::int64_t proven = 0;  // alice's sessions over TLS with her certificate, as the server saw them
  };

  // One admission through a ledger client whose secret store holds `secrets`.
  Attempt admit(const LedgerConfig& c, std::map<std::string, std::string> secrets) {
    SharedLedger::Options o;
    o.outbox_path = (dir / ("outbox" + std::to_string(++made) + ".db")).string();
    o.secret = [secrets](const std::string& key) -> std::optional<std::string> {
      auto it = secrets.find(key);
      return it == secrets.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    SharedLedger ledger(o);
    ledger.configure(c);
    proxy::SharedRequest r;
    r.scope = proxy::RequestScope{"openai", "gpt-test", "gpt-test", std::nullopt};
    r.entries = {&limit};
    r.own.usd = 0.01;
    r.now_ms = epoch_ms();
    r.cycle_start_ms = r.now_ms - 86'400'000;
    std::promise<proxy::SharedVerdict> p;
    auto f = p.get_future();
    ledger.admit(std::move(r), [&p](proxy::SharedVerdict v) { p.set_value(std::move(v)); });
    Attempt a{f.get(), ledger.status().detail};
    const PgRows seen = pg->sql(
        "SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid)"
        " WHERE a.usename = 'alice' AND s.ssl AND s.client_dn = '/CN=alice'");
    a.proven = std::stoll(seen.at(0, 0).value_or("0"));
    return a;
  }

  testing::TestCerts certs;
  std::unique_ptr<PgServer> pg;
  fs::path dir;
  proxy::LimitEntry limit;
  int made = 0;
};

TEST_F(ClientCertificate, HerCertificateLetsHerInAndAnyOtherIsRefusedWithItsReason) {
  const std::string phrase = "open sesame";
  const ClientCert hers = certs.client("alice", phrase);
  const ClientCert plain = certs.client("alice", "");
  const ClientCert bobs = certs.client("bob", "");
  const ClientCert stranger = certs.client("alice", "", false);
  ASSERT_TRUE(certs.ok()) << certs.why();
  const std::map<std::string, std::string> saved{{kKeyPassphraseSecret, phrase}};

  struct Case {
    const char* what;
    LedgerConfig config;
    std::map<std::string, std::string> secrets;
    const char* refusal;  // empty: admitted
  };
  LedgerConfig none = config(hers);
  none.sslcert.clear();
  none.sslkey.clear();
  LedgerConfig wrong_ca = config(plain);
  wrong_ca.sslrootcert = stranger.cert;  // the server's certificate cannot be proven
  const std::vector<Case> cases{
      {"her certificate, its passphrase saved", config(hers), saved, ""},
      {"her certificate with a plain key", config(plain), {}, ""},
      {"no certificate", none, {}, "connection requires a valid client certificate"},
      {"another person's certificate", config(bobs), {}, "authentication failed for user \"alice\""},
      {"her name, signed by a CA the server does not know", config(stranger), {}, "unknown ca"},
      {"a server the CA did not sign for", wrong_ca, {}, "certificate verify failed"},
      {"the wrong passphrase", config(hers), {{kKeyPassphraseSecret, "open sesame!"}}, "could not load private key file"},
      {"no passphrase saved", config(hers), {}, "no key passphrase is saved"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Attempt a = admit(k.config, k.secrets);
    if (!*k.refusal) {
      EXPECT_EQ(a.verdict.outcome, Outcome::admitted) << a.detail;
      EXPECT_GE(a.proven, 1);
      continue;
    }
    EXPECT_EQ(a.verdict.outcome, Outcome::unreachable);
    EXPECT_NE(a.detail.find(k.refusal), std::string::npos) << a.detail;
    EXPECT_EQ(a.proven, 0);
  }
}

// The ledger connects to the address it checked, and the certificate is still checked against
// the name: a name that resolves to the server but is not on its certificate is refused.
TEST_F(ClientCertificate, VerifyFullChecksTheNameNotTheAddressConnectedTo) {
  const ClientCert plain = certs.client("alice", "");
  ASSERT_TRUE(certs.ok()) << certs.why();
  const backend::net::Resolver to_server = [](const std::string&, std::string&) {
    return std::vector<std::string>{"127.0.0.1"};
  };
  for (const std::string host : {"127.0.0.1", "ledger.test"}) {
    LedgerConfig c = config(plain);
    c.host = host;
    auto r = PgSession::connect(connection_params(c, std::nullopt, std::nullopt), std::chrono::seconds(5), to_server);
    if (host == "127.0.0.1") {
      EXPECT_TRUE(r.ok()) << r.error.text;
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.error.text.find("does not match host name \"ledger.test\""), std::string::npos) << r.error.text;
    }
  }
}

// A key whose passphrase is not saved is refused at once: nothing waits for someone to type it,
// neither on a terminal nor on the backend's standard input.
TEST_F(ClientCertificate, AKeyWithoutItsSavedPassphraseIsRefusedWithoutWaitingForInput) {
  const ClientCert hers = certs.client("alice", "open sesame");
  ASSERT_TRUE(certs.ok()) << certs.why();
  const PgParams params = connection_params(config(hers), std::nullopt, std::nullopt);
  EXPECT_EXIT(
      {
        ::setsid();  // no terminal
        int in[2];
        if (::pipe(in) != 0 || ::dup2(in[0], 0) < 0) ::_exit(3);  // an input that stays open and silent
        // A prompt catches every signal while it reads, so the watchdog is a thread.
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::seconds(30));
          ::_exit(5);
        }).detach();
        auto r = PgSession::connect(params, std::chrono::seconds(5));
        ::_exit(!r.ok() && r.error.text.find("could not load private key file") != std::string::npos ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn::shared_ledger
