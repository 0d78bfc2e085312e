#include "pg_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#ifndef TARN_PG_BINDIR
#define TARN_PG_BINDIR "/usr/lib/postgresql/15/bin"
#endif

namespace tarn::shared_ledger::testing {

namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool PgServer::run_as_owner(const std::vector<std::string>& argv, std::string& output) {
  const std::string log = dir_ + "/tool.log";
  std::vector<std::string> full;
  if (drop_) {
    full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
            "--"};
  }
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::chdir(dir_.c_str());
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  output = slurp(log);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<PgServer> PgServer::start(std::string& why, const Tls* tls) {
  const std::string bin = TARN_PG_BINDIR;
  if (!std::filesystem::exists(bin + "/initdb")) {
    why = "no initdb in " + bin + " (Debian package postgresql)";
    return nullptr;
  }
  std::unique_ptr<PgServer> s(new PgServer());
  char tmpl[] = "/tmp/tarn-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why = "mkdtemp failed";
    return nullptr;
  }
  s->dir_ = tmpl;
  s->data_ = s->dir_ + "/data";
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) {
      why = "running as root and there is no account 'nobody' to run the server as";
      return nullptr;
    }
    s->drop_ = true;
    s->uid_ = pw->pw_uid;
    s->gid_ = pw->pw_gid;
    if (::chown(s->dir_.c_str(), s->uid_, s->gid_) != 0) {
      why = "cannot hand " + s->dir_ + " to nobody";
      return nullptr;
    }
  }
  ::chmod(s->dir_.c_str(), 0700);
  std::string out;
  if (!s->run_as_owner({bin + "/initdb", "-D", s->data_, "-U", "tarn", "--auth=trust", "-E", "UTF8", "--no-sync",
                        "--no-instructions", "--locale=C"},
                       out)) {
    why = "initdb failed: " + out;
    return nullptr;
  }
  // Loopback only; the superuser is trusted, every other role must give its password.
  {
    std::ofstream hba(s->data_ + "/pg_hba.conf", std::ios::trunc);
    hba << "local all all trust\n";
    if (tls)
      for (const std::string& line : tls->hba) hba << line << "\n";
    hba << "host all tarn 127.0.0.1/32 trust\n"
           "host all all 127.0.0.1/32 scram-sha-256\n";
  }
  if (tls) {
    // The server reads its key only when the key belongs to it and nobody else may read it.
    for (auto [from, to] : {std::pair{tls->cert, "server.crt"}, std::pair{tls->key, "server.key"},
                            std::pair{tls->ca, "ca.crt"}}) {
      const std::string dest = s->data_ + "/" + to;
      std::filesystem::copy_file(from, dest, std::filesystem::copy_options::overwrite_existing);
      ::chmod(dest.c_str(), 0600);
      if (s->drop_ && ::chown(dest.c_str(), s->uid_, s->gid_) != 0) {
        why = "cannot hand " + dest + " to nobody";
        return nullptr;
      }
    }
    std::ofstream conf(s->data_ + "/postgresql.conf", std::ios::app);
    conf << "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\nssl_ca_file = 'ca.crt'\n";
  }
  {
    std::ofstream conf(s->data_ + "/postgresql.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1'\n"
            "unix_socket_directories = '" << s->dir_ << "'\n"
            "fsync = off\n"  // the machine does not crash under a test; the server may
            "full_page_writes = off\n"
            "max_connections = 200\n"
            "shared_buffers = 32MB\n"
            "deadlock_timeout = 200ms\n";
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = free_port();
    try {
      s->start_again();
      break;
    } catch (const std::exception& e) {
      why = e.what();
      s->port_ = 0;
    }
  }
  if (!s->running_) return nullptr;
  s->sql("CREATE DATABASE tarn");
  return s;
}

void PgServer::start_again() {
  std::string out;
  if (!run_as_owner({std::string(TARN_PG_BINDIR) + "/pg_ctl", "-D", data_, "-l", dir_ + "/server.log", "-w", "-t",
                     "60", "-o", "-p " + std::to_string(port_), "start"},
                    out))
    throw std::runtime_error("pg_ctl start failed: " + out + slurp(dir_ + "/server.log"));
  running_ = true;
}

void PgServer::stop(const char* mode) {
  if (!running_) return;
  std::string out;
  run_as_owner({std::string(TARN_PG_BINDIR) + "/pg_ctl", "-D", data_, "-w", "-t", "60", "-m", mode, "stop"}, out);
  running_ = false;
}

PgServer::~PgServer() {
  stop("immediate");
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

PgParams PgServer::params(const std::string& user, const std::string& password) const {
  PgParams p{{"host", "127.0.0.1"}, {"port", std::to_string(port_)}, {"dbname", "tarn"},
             {"user", user},        {"sslmode", "disable"},            {"passfile", "/dev/null/none"}};
  if (!password.empty()) p.emplace_back("password", password);
  return p;
}

PgRows PgServer::sql(const std::string& text, const std::vector<std::optional<std::string>>& params) {
  PgParams p = this->params();
  bool create_db = text.rfind("CREATE DATABASE", 0) == 0;
  if (create_db) p[2].second = "postgres";
  auto c = PgSession::connect(p, std::chrono::seconds(10));
  if (!c.ok()) throw std::runtime_error("connect: " + c.error.text);
  auto r = (*c.value)->exec(text, params, std::chrono::seconds(30));
  if (!r.ok()) throw std::runtime_error(text + ": " + r.error.text);
  return *r.value;
}

void PgServer::sql_script(const std::string& text) {
  auto c = PgSession::connect(params(), std::chrono::seconds(10));
  if (!c.ok()) throw std::runtime_error("connect: " + c.error.text);
  auto r = (*c.value)->exec_script(text, std::chrono::seconds(30));
  if (!r.ok()) throw std::runtime_error(r.error.text);
}

PgServer* shared_server(std::string& why) {
  static std::mutex mu;
  static std::unique_ptr<PgServer> server;
  static std::string reason;
  static bool tried = false;
  std::lock_guard lock(mu);
  if (!tried) {
    tried = true;
    server = PgServer::start(reason);
  }
  why = reason;
  return server.get();
}

}  // namespace tarn::shared_ledger::testing
