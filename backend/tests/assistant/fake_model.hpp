#pragma once
// A local model server in the two shapes the assistant's local runtimes speak: OpenAI-compatible
// ("/v1/chat/completions", "/v1/models") and Ollama ("/api/chat", "/api/tags"). The model name
// picks the behaviour:
//   "stream"    -> a streamed answer in three sections (SSE or NDJSON), usage in the last event
//   "whole"     -> the same answer as one JSON document, ignoring "stream"
//   "slow"      -> sends the answer head, then nothing until release() (or 30 s)
//   "malformed" -> 200 with a body that is not JSON
//   "error"     -> 500 with {"error":{"message":"model exploded"}}
//   "empty"     -> a well-formed answer with no text
// Every request body is kept.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tarn::backend::assistant::testing {

inline const std::string kAnswer =
    "WHAT I'M SEEING: Spend is $1.25 this month.\nWHY IT MATTERS: The budget is $10.\nNEXT STEP: Keep going.";

class FakeModel {
 public:
  FakeModel();
  ~FakeModel();
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> bodies();
  std::vector<std::string> paths();
  void release();

 private:
  void answer(const httplib::Request& req, httplib::Response& res, bool ollama);
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> bodies_, paths_;
};

}  // namespace tarn::backend::assistant::testing
