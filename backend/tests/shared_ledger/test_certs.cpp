#include "test_certs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace tarn::shared_ledger::testing {

namespace fs = std::filesystem;

TestCerts::TestCerts() {
  char tmpl[] = "/tmp/tarn-certs-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // P-256 keys: made in milliseconds, unlike RSA.
  const std::string ec = "ec_paramgen_curve:P-256";
  {
    std::ofstream ext(dir_ / "server.ext");
    ext << "subjectAltName = IP:127.0.0.1\n";
  }
  const std::string ca_key = (dir_ / "ca.key").string(), csr = (dir_ / "server.csr").string();
  const bool made =
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", ca_key, "-out", ca(), "-days", "2",
               "-subj", "/CN=tarn test CA"}) &&
      openssl({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", server_key(), "-out", csr, "-subj",
               "/CN=127.0.0.1"}) &&
      openssl({"x509", "-req", "-in", csr, "-CA", ca(), "-CAkey", ca_key, "-set_serial", "1", "-days", "2", "-extfile",
               (dir_ / "server.ext").string(), "-out", server_cert()});
  if (made) fs::permissions(server_key(), fs::perms::owner_read | fs::perms::owner_write);
}

bool TestCerts::openssl(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("openssl")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string log = (dir_ / "openssl.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  why_ = "openssl " + args.front() + " failed: " + text.str();
  return false;
}

TestCerts::~TestCerts() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

ClientCert TestCerts::client(const std::string& role, const std::string& passphrase, bool trusted) {
  const std::string n = std::to_string(++made_);
  const std::string stem = (dir_ / (role + "-" + n)).string();
  ClientCert out{stem + ".crt", stem + ".key"};
  std::vector<std::string> req{"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", out.key,
                               "-subj", "/CN=" + role};
  if (passphrase.empty()) req.push_back("-nodes");
  else req.insert(req.end(), {"-passout", "pass:" + passphrase});
  if (trusted) {
    req.insert(req.end(), {"-out", stem + ".csr"});
  } else {
    req.insert(req.end(), {"-x509", "-days", "2", "-out", out.cert});  // its own CA: one nobody trusts
  }
  if (!openssl(req)) return out;
  if (trusted && !openssl({"x509", "-req", "-in", stem + ".csr", "-CA", ca(), "-CAkey", (dir_ / "ca.key").string(),
                       "-set_serial", std::to_string(100 + made_), "-days", "2", "-out", out.cert}))
    return out;
  // libpq uses a client key only when nobody else may read it.
  fs::permissions(out.key, fs::perms::owner_read | fs::perms::owner_write);
  return out;
}

}  // namespace tarn::shared_ledger::testing
