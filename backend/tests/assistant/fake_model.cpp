/*
 * Runs an HTTP server on a loopback port that answers chat requests as a model runtime would, with
 * the requested model name choosing the reply. Both chat routes lead into answer(), which records
 * the body and path first and then picks a failure, one JSON document or a stream. Handlers run on
 * the server's threads while a test reads from its own, so the records and the release flag share
 * one mutex.
 */
#include "fake_model.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace tarn::backend::assistant::testing {

using nlohmann::json;

namespace {

// Cuts the 101-byte answer into 15 pieces, the last only 3 bytes long, so headings such as "WHAT
// I'M SEEING:" are split between events and the reader has to join them.
std::vector<std::string> pieces() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kAnswer.size(); i += 7) out.push_back(kAnswer.substr(i, 7));
  return out;
}

}  // namespace

FakeModel::FakeModel() {
  server_.set_tcp_nodelay(true);
  server_.Post("/v1/chat/completions", [this](const httplib::Request& q, httplib::Response& r) { answer(q, r, false); });
  server_.Post("/api/chat", [this](const httplib::Request& q, httplib::Response& r) { answer(q, r, true); });
  server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"models":[{"name":"stream"},{"name":"whole"}]})", "application/json");
  });
  server_.Get("/v1/models", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"object":"list","data":[{"id":"stream"},{"id":"whole"}]})", "application/json");
  });
  // Binding comes before the thread starts, so port_ is set once and can be read without a lock.
  // The constructor then waits until the server runs, so a test can connect at once.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModel::~FakeModel() {
  // A held "slow" answer must be let go first, or the join below could wait for its handler until
  // the 30 seconds are up.
  release();
  server_.stop();
  thread_.join();
}

std::vector<std::string> FakeModel::bodies() {
  std::lock_guard lock(mu_);
  return bodies_;
}

std::vector<std::string> FakeModel::paths() {
  std::lock_guard lock(mu_);
  return paths_;
}

void FakeModel::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void FakeModel::answer(const httplib::Request& req, httplib::Response& res, bool ollama) {
  {
    std::lock_guard lock(mu_);
    bodies_.push_back(req.body);
    paths_.push_back(req.path);
  }
  // Bad JSON gives a discarded value instead of an exception. It is not an object, so no special
  // name matches and the request gets the streamed answer, as does a name not tested for below.
  const json body = json::parse(req.body, nullptr, false);
  const std::string model = body.is_object() ? body.value("model", "") : "";
  if (model == "error") {
    res.status = 500;
    res.set_content(R"({"error":{"message":"model exploded"}})", "application/json");
    return;
  }
  if (model == "malformed") {
    res.set_content("this is not json {", "application/json");
    return;
  }
  const std::string text = model == "empty" ? "" : kAnswer;
  if (model == "whole" || model == "empty") {
    // In the OpenAI shape the reply's model name gets a "-served" suffix, so a test can tell the
    // name the server reported from the one it asked for.
    json j = ollama ? json{{"model", model}, {"message", {{"role", "assistant"}, {"content", text}}}, {"done", true},
                           {"prompt_eval_count", 120}, {"eval_count", 30}}
                    : json{{"model", model + "-served"},
                           {"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})},
                           {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}};
    res.set_content(j.dump(), "application/json");
    return;
  }
  const bool slow = model == "slow";
  res.set_chunked_content_provider(ollama ? "application/x-ndjson" : "text/event-stream",
                                   [this, ollama, slow](std::size_t, httplib::DataSink& sink) {
                                     if (slow) {
                                       std::unique_lock lock(mu_);
                                       // The wait gives up mu_ while it sleeps, so bodies() and
                                       // release() still work meanwhile. The flag is never reset:
                                       // after one release, later slow answers end at once.
                                       cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
                                       sink.done();
                                       return true;
                                     }
                                     for (const std::string& p : pieces()) {
                                       std::string line =
                                           ollama ? json{{"model", "stream"}, {"message", {{"role", "assistant"}, {"content", p}}}, {"done", false}}.dump() + "\n"
                                                  : "data: " + json{{"model", "stream-served"}, {"choices", json::array({{{"delta", {{"content", p}}}}})}}.dump() + "\n\n";
                                       sink.write(line.data(), line.size());
                                     }
                                     std::string last = ollama ? json{{"model", "stream"}, {"done", true}, {"prompt_eval_count", 120}, {"eval_count", 30}}.dump() + "\n"
                                                               : "data: " + json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}}.dump() +
                                                                     "\n\ndata: [DONE]\n\n";
                                     sink.write(last.data(), last.size());
                                     sink.done();
                                     return true;
                                   });
}

}  // namespace tarn::backend::assistant::testing
