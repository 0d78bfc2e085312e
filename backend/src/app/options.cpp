#include "app/options.hpp"

#include <charconv>

#include "security/request_guard.hpp"

namespace tarn::backend {
namespace {

std::optional<std::int64_t> parse_int(const std::string& s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string env_or(const GetEnv& env, const char* key) {
  const char* v = env(key);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args, const GetEnv& env,
                              const std::function<std::string()>& make_token, const std::string& default_catalogue) {
  Options o;
  bool host = false, port = false, db = false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return fail(flag + " needs a value");
    const std::string& value = args[i + 1];
    if (flag == "--bind-host") {
      if (host) return fail("--bind-host given twice");
      host = true;
      o.bind_host = value;
    } else if (flag == "--bind-port") {
      if (port) return fail("--bind-port given twice");
      port = true;
      const auto p = parse_int(value);
      if (!p || *p < 0 || *p > 65535) return fail("--bind-port must be a port number from 0 to 65535, not '" + value + "'");
      o.bind_port = static_cast<int>(*p);
    } else if (flag == "--db-path") {
      if (db) return fail("--db-path given twice");
      db = true;
      if (value.empty()) return fail("--db-path must not be empty");
      o.db_path = value;
    } else {
      return fail("unknown argument '" + flag + "' (usage: tarn-backend --bind-host 127.0.0.1 --bind-port PORT --db-path FILE)");
    }
  }
  if (!host || !port || !db) {
    return fail("usage: tarn-backend --bind-host 127.0.0.1 --bind-port PORT --db-path FILE");
  }
  if (o.bind_host != "127.0.0.1" && o.bind_host != "::1" && o.bind_host != "localhost") {
    return fail("--bind-host must be a loopback address (127.0.0.1, ::1 or localhost), not '" + o.bind_host + "'");
  }
  o.desktop_mode = env_or(env, "TARN_DESKTOP_MODE") == "1";
  o.runtime_dir = env_or(env, "TARN_RUNTIME_DIR");
  o.isolated_identity = env_or(env, "TARN_ISOLATED_TEST_IDENTITY") == "1";
  o.token = env_or(env, "TARN_LOCAL_TOKEN");
  if (!o.desktop_mode && o.token.empty()) {
    o.token = make_token();
    if (o.token.empty()) return fail("no local token: TARN_LOCAL_TOKEN is empty and no random token could be made");
    o.token_generated = true;
  }
  const std::string owner = env_or(env, "TARN_OWNER_PID");
  if (!owner.empty()) {
    const auto pid = parse_int(owner);
    if (!pid || *pid <= 0) return fail("TARN_OWNER_PID must be a process id, not '" + owner + "'");
    o.owner_pid = *pid;
  }
  if (!o.desktop_mode) o.dev_origins = parse_origin_list(env_or(env, "TARN_DEV_ORIGINS"));
  o.catalogue_path = env_or(env, "TARN_CATALOGUE_PATH");
  if (o.catalogue_path.empty()) o.catalogue_path = default_catalogue;
  return o;
}

}  // namespace tarn::backend
