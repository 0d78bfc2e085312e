#pragma once
// The assistant's endpoints behind the route interface: questions answered by a real model
// from the backend's own figures, readiness of the cloud providers and local runtimes, the
// custom provider and its test call.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/context.hpp"
#include "assistant/runtime.hpp"
#include "http/route_table.hpp"
#include "storage/document_store.hpp"

namespace tarn::backend::assistant {

struct AssistantDeps {
  std::function<nlohmann::json(Mode)> stats;
  std::function<nlohmann::json(Mode)> burn;
  std::function<nlohmann::json(Mode)> settings;
  std::function<std::vector<nlohmann::json>(Mode)> feed;
  DocumentStore* docs = nullptr;     // the saved custom provider
  const ProviderKeys* keys = nullptr;
  CloudRoute cloud;
  CloudModels models;
  AdcProbe adc;
  std::vector<std::string> secrets;  // never sent to a model (the local token)
  AssistantTimeouts timeouts;
  const std::atomic<bool>* stopping = nullptr;
  int max_in_flight = 4;  // model calls at once; more answer 429
};

// What one model call produced; failure texts are meant for the user.
struct ModelOutcome {
  bool ok = false;
  int status = 502;
  std::string detail;
  std::string text;
  std::string served_model;
  ModelUsage usage;
  double first_token_ms = -1;  // from the start of the call; -1 when no text came
  double total_ms = 0;
  int http_status = 0;
};

ModelOutcome call_model(const Target& target, const ModelPrompt& prompt, const std::atomic<bool>* cancel);

class AssistantService {
 public:
  explicit AssistantService(AssistantDeps deps);

  void query(const Request& req, Response& res, bool refine);
  void provider_status(const Request& req, Response& res);
  void local_status(const Request& req, Response& res);
  void runtime_test(const Request& req, Response& res);
  void get_custom(const Request& req, Response& res);
  void save_custom(const Request& req, Response& res);
  void test_custom(const Request& req, Response& res);

 private:
  std::optional<CustomProvider> saved_custom();
  std::int64_t custom_revision();
  nlohmann::json probe(const Target& t);
  void test_target(const Target& t, Response& res);
  void remember_cloud(const std::string& provider, int http_status, bool ok);

  AssistantDeps d_;
  // Model calls hold a server worker for as long as the model takes; a bound keeps a burst of
  // questions from tying up the workers the pages and the proxy need.
  std::atomic<int> in_flight_{0};
  std::mutex mu_;
  std::mutex custom_mu_;  // a save's revision check and its write happen together
  std::map<std::string, nlohmann::json> cloud_seen_;  // provider -> {"ok", "status", "at"} of its last call
};

void add_assistant_routes(RouteTable& routes, AssistantService& service);

}  // namespace tarn::backend::assistant
