#pragma once
// The command line and environment of tarn-backend.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "system/system.hpp"

namespace tarn::backend {

struct Options {
  std::string bind_host;
  int bind_port = 0;                 // 0: any free port (printed at start; for tests and tools)
  std::string db_path;
  bool desktop_mode = false;         // TARN_DESKTOP_MODE=1: started by the desktop shell
  std::string token;                 // TARN_LOCAL_TOKEN, or generated in standalone mode
  bool token_generated = false;
  std::optional<std::int64_t> owner_pid;  // TARN_OWNER_PID
  std::string runtime_dir;           // TARN_RUNTIME_DIR
  bool isolated_identity = false;    // TARN_ISOLATED_TEST_IDENTITY=1
  std::vector<std::string> dev_origins;  // TARN_DEV_ORIGINS, standalone mode only
  std::string catalogue_path;        // TARN_CATALOGUE_PATH, else the build's catalogue
};

// "--bind-host H --bind-port P --db-path D", each exactly once, in any order. The host must be
// a loopback address: this service holds the user's limits and spend and is never meant to be
// reached from another machine. `make_token` gives a fresh token for standalone mode.
Result<Options> parse_options(const std::vector<std::string>& args, const GetEnv& env,
                              const std::function<std::string()>& make_token, const std::string& default_catalogue);

}  // namespace tarn::backend
