#include "shared_ledger/ledger_config.hpp"

#include <unistd.h>

#include <array>
#include <cctype>

#include "net/address_policy.hpp"

namespace tarn::shared_ledger {

namespace {

using nlohmann::json;

constexpr std::array<const char*, 6> kSslModes{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

bool plain_text(const std::string& s, std::size_t max_len) {
  if (s.size() > max_len) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool machine_name_ok(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

Result<std::string> text_member(const json& doc, const char* key, std::string fallback, std::size_t max_len) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return fallback;
  if (!it->is_string()) return fail(std::string(key) + " must be text.");
  std::string v = it->get<std::string>();
  std::size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
  v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  if (!plain_text(v, max_len)) return fail(std::string(key) + " is too long or holds control characters.");
  return v;
}

Result<std::string> path_member(const json& doc, const char* key) {
  auto v = text_member(doc, key, "", 4096);
  if (!v) return v;
  if (!v->empty() && v->front() != '/') return fail(std::string(key) + " must be an absolute file path.");
  return v;
}

}  // namespace

json LedgerConfig::to_json() const {
  json limits = json::array();
  for (const std::string& k : shared_limits) limits.push_back(k);
  return json{{"enabled", enabled},         {"host", host},
              {"port", port},               {"dbname", dbname},
              {"user", user},               {"sslmode", sslmode},
              {"sslrootcert", sslrootcert}, {"sslcert", sslcert},
              {"sslkey", sslkey},           {"machine", machine},
              {"when_unreachable", local_when_unreachable ? "local" : "refuse"},
              {"shared_limits", limits},    {"lease_seconds", lease.count() / 1000}};
}

std::string default_machine_name() {
  char buf[256] = {};
  std::string name = ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
  std::string out;
  for (unsigned char c : name) {
    if (out.size() >= 64) break;
    out.push_back(std::isalnum(c) || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '-');
  }
  return out.empty() ? "this-machine" : out;
}

bool is_loopback_host(const std::string& host) {
  if (host.empty() || host.front() == '/') return true;  // libpq's default: the local socket
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

std::string effective_sslmode(const LedgerConfig& c) {
  if (!c.sslmode.empty()) return c.sslmode;
  return is_loopback_host(c.host) ? "prefer" : "verify-full";
}

Result<LedgerConfig> parse_config(const json& doc) {
  if (!doc.is_object()) return fail("The shared ledger settings must be an object.");
  LedgerConfig c;
  if (auto it = doc.find("enabled"); it != doc.end()) {
    if (!it->is_boolean()) return fail("enabled must be true or false.");
    c.enabled = it->get<bool>();
  }
  auto host = text_member(doc, "host", "", 255);
  if (!host) return fail(host.error());
  c.host = *host;
  for (char ch : c.host)
    if (ch == ' ' || ch == ',') return fail("host must name one server.");
  // Names are checked on every address they resolve to when connecting; an address written
  // here is refused as soon as it is saved.
  if (std::string why = backend::net::literal_refusal(c.host); !why.empty())
    return fail("host " + c.host + " is refused: " + why + ".");
  if (auto it = doc.find("port"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 65535)
      return fail("port must be a whole number from 1 to 65535.");
    c.port = it->get<int>();
  }
  auto dbname = text_member(doc, "dbname", c.dbname, 63);
  if (!dbname) return fail(dbname.error());
  c.dbname = dbname->empty() ? "tarn" : *dbname;
  auto user = text_member(doc, "user", "", 63);
  if (!user) return fail(user.error());
  c.user = *user;
  auto mode = text_member(doc, "sslmode", "", 16);
  if (!mode) return fail(mode.error());
  if (!mode->empty()) {
    bool known = false;
    for (const char* m : kSslModes) known = known || *mode == m;
    if (!known) return fail("sslmode must be one of disable, allow, prefer, require, verify-ca, verify-full.");
  }
  c.sslmode = *mode;
  for (auto [key, out] : {std::pair{"sslrootcert", &c.sslrootcert}, std::pair{"sslcert", &c.sslcert},
                          std::pair{"sslkey", &c.sslkey}}) {
    auto p = path_member(doc, key);
    if (!p) return fail(p.error());
    *out = *p;
  }
  auto machine = text_member(doc, "machine", "", 64);
  if (!machine) return fail(machine.error());
  c.machine = machine->empty() ? default_machine_name() : *machine;
  if (!machine_name_ok(c.machine))
    return fail("machine must be 1 to 64 letters, digits, dots, dashes or underscores.");
  auto when = text_member(doc, "when_unreachable", "refuse", 16);
  if (!when) return fail(when.error());
  if (*when != "refuse" && *when != "local") return fail("when_unreachable must be \"refuse\" or \"local\".");
  c.local_when_unreachable = *when == "local";
  if (auto it = doc.find("shared_limits"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail("shared_limits must be a list of limit keys.");
    for (const json& k : *it) {
      if (!k.is_string() || k.get<std::string>().empty() || !plain_text(k.get<std::string>(), 1024))
        return fail("shared_limits must be a list of limit keys.");
      c.shared_limits.insert(k.get<std::string>());
    }
  }
  if (auto it = doc.find("lease_seconds"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 600)
      return fail("lease_seconds must be a whole number from 1 to 600.");
    c.lease = std::chrono::seconds(it->get<int>());
  }
  if (c.enabled) {
    if (c.host.empty()) return fail("host is needed to reach the shared ledger.");
    if (c.user.empty()) return fail("user is needed: each person connects with a role of their own.");
    // Spend figures, names and the password cross the network: off this machine the server's
    // identity must be proven, not only the line encrypted.
    const std::string eff = effective_sslmode(c);
    if (!is_loopback_host(c.host) && eff != "verify-full" && eff != "verify-ca")
      return fail("A shared ledger on another machine must be reached over TLS that checks the server: set sslmode "
                  "to verify-full (or verify-ca).");
  }
  return c;
}

PgParams connection_params(const LedgerConfig& c, const std::optional<std::string>& password,
                           const std::optional<std::string>& key_passphrase) {
  PgParams p{{"host", c.host},
             {"port", std::to_string(c.port)},
             {"dbname", c.dbname},
             {"user", c.user},
             {"sslmode", effective_sslmode(c)},
             {"application_name", "tarn-monitor " + c.machine},
             {"connect_timeout", "5"},
             // A dead route is noticed in seconds, not after the system's TCP timeout.
             {"keepalives", "1"},
             {"keepalives_idle", "5"},
             {"keepalives_interval", "2"},
             {"keepalives_count", "2"},
             {"tcp_user_timeout", "5000"},
             // Never read a password file of this account: the ledger's secrets come from the
             // Secret Service only.
             {"passfile", "/dev/null/none"}};
  if (!c.sslrootcert.empty()) p.emplace_back("sslrootcert", c.sslrootcert);
  if (!c.sslcert.empty()) p.emplace_back("sslcert", c.sslcert);
  if (!c.sslkey.empty()) p.emplace_back("sslkey", c.sslkey);
  if (password && !password->empty()) p.emplace_back("password", *password);
  if (key_passphrase && !key_passphrase->empty()) p.emplace_back("sslpassword", *key_passphrase);
  return p;
}

std::string limit_key(const proxy::LimitEntry& e) {
  const char* window = e.window == proxy::Window::cycle     ? "tarn_month"
                       : e.window == proxy::Window::monthly ? "rolling_30_days"
                       : e.window == proxy::Window::daily   ? "rolling_24_hours"
                       : e.window == proxy::Window::hourly  ? "rolling_60_minutes"
                                                            : "minute";
  auto part = [](const std::optional<std::string>& v) { return v ? json(*v) : json(); };
  return json::array({window, part(e.project), part(e.provider), part(e.model)}).dump();
}

std::int64_t window_first_minute(const proxy::LimitEntry& e, std::int64_t now_ms, std::int64_t cycle_start_ms) {
  auto floor_min = [](std::int64_t ms) { return ms / 60'000 - ((ms % 60'000 != 0) && (ms < 0)); };
  const std::int64_t now_min = floor_min(now_ms);
  switch (e.window) {
    case proxy::Window::hourly: return now_min - 60 + 1;
    case proxy::Window::daily: return now_min - 1440 + 1;
    case proxy::Window::monthly: return now_min - 30 * 1440 + 1;
    case proxy::Window::cycle: return floor_min(cycle_start_ms);
    case proxy::Window::minute: return now_min;
  }
  return now_min;
}

}  // namespace tarn::shared_ledger
