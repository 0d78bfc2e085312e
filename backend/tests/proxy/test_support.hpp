#pragma once
// Waiting on conditions (never fixed sleeps) and a streamed POST that watches its chunks.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace tarn::proxy::testing {

template <typename F>
bool wait_until(F&& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Sends a JSON POST and hands every received chunk to on_chunk; returning false from it
// drops the connection, as a client that goes away would.
inline bool stream_post(httplib::Client& c, const std::string& path, const httplib::Headers& headers,
                        const std::string& body, const std::function<bool(std::string_view)>& on_chunk) {
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.headers = headers;
  req.headers.emplace("Content-Type", "application/json");
  req.body = body;
  req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) { return on_chunk(std::string_view(d, n)); };
  return static_cast<bool>(c.send(req));
}

}  // namespace tarn::proxy::testing
