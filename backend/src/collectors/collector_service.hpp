#pragma once
// The provider collectors behind the Providers view's "validate" and "sync": they read the
// organisation usage and cost reports with an admin key and record what the proxy did not see
// (see reconcile.hpp for the rule). One collector run at a time.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectors/http_get.hpp"
#include "collectors/reconcile.hpp"

namespace tarn::backend::collectors {

struct CollectorDeps {
  HttpGet get = curl_get;
  // The environment (admin keys, base URL overrides).
  std::function<std::optional<std::string>(const char* name)> env;
  // A key saved in the backend for the provider, if any; used when the environment has none.
  std::function<std::optional<std::string>(const std::string& provider)> saved_key;
  // What is recorded for a provider in [start, end).
  std::function<Recorded(const std::string& provider, std::int64_t start_ms, std::int64_t end_ms)> recorded;
  // Stores rows and returns once they are committed (false when they could not be stored).
  std::function<bool(std::vector<UsageRow>)> store;
  int days = 7;  // how far back a sync reads
};

struct CollectorAnswer {
  int status = 200;
  nlohmann::json body;
};

class CollectorService {
 public:
  explicit CollectorService(CollectorDeps deps);

  CollectorAnswer validate(const std::string& provider, std::int64_t now_ms);
  CollectorAnswer sync(const std::string& provider, std::int64_t now_ms);

 private:
  struct Setup;
  std::optional<CollectorAnswer> prepare(const std::string& provider, Setup& out);
  // Reads every page of a report since `start_ms`; the error text on failure.
  std::optional<std::string> read_report(const Setup& s, Report report, std::int64_t start_ms, OrgDays& days, int& status);

  CollectorDeps deps_;
  std::mutex run_mu_;
};

}  // namespace tarn::backend::collectors
