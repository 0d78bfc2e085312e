#pragma once
// A local stand-in for the providers' APIs: OpenAI-style chat completions, Anthropic
// messages and Google generateContent, plain and streamed, with slow streams, mid-stream
// failures and error statuses on request. The model name picks the behaviour:
//   "error-429"  -> a 429 in the provider's format
//   "slow"       -> streams one chunk, then waits for release() before the rest
//   "hold"       -> (not streamed) answers only after release()
//   "endless"    -> streams a chunk every 10 ms until the reader goes away
//   "broken"     -> streams two chunks and drops the connection
// Every received request is kept for inspection.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tarn::proxy::testing {

struct SeenRequest {
  std::string method, path, body;
  httplib::Headers headers;
  httplib::MultipartFormDataMap files;
  int remote_port = 0;  // tells reused connections from new ones
};

class FakeUpstream {
 public:
  // `workers`: how many requests it serves at once (each held stream keeps one).
  explicit FakeUpstream(int workers = 200);
  ~FakeUpstream();
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> seen();
  void release();                               // lets a "slow" stream finish
  std::atomic<bool> endless_stopped{false};     // the "endless" stream saw its reader leave
  std::atomic<int> endless_chunks{0};
  std::atomic<int> holding{0};                  // "hold" requests waiting for release()

 private:
  void routes();
  void keep(const httplib::Request& req);
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<SeenRequest> seen_;
};

}  // namespace tarn::proxy::testing
