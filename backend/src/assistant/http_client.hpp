#pragma once
// Outbound HTTP for the assistant: one POST or GET (net/outbound.hpp, with its safe options and
// address check) with connect, stall and total deadlines, the answer handed over chunk by chunk
// as it arrives. Only the assistant's model calls and runtime probes use it; the proxy has its
// own upstream pool.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::backend::assistant {

struct HttpDeadlines {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds total{120000};
  // No byte at all for this long ends the call (a model that hangs mid-answer); whole seconds.
  std::chrono::seconds stall{30};
};

struct HttpCall {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  HttpDeadlines deadlines;
  std::size_t max_answer_bytes = 4u << 20;
  // Once the answer head is complete (status, Content-Type), before any body byte.
  std::function<void(int, const std::string&)> on_head;
  // Each piece of the answer body as it arrives; returning false ends the call.
  std::function<bool(std::string_view)> on_data;
  const std::atomic<bool>* cancel = nullptr;  // set while the backend stops
};

enum class HttpFailure { none, refused, timeout, too_large, cancelled, other };

struct HttpResult {
  HttpFailure failure = HttpFailure::none;
  int status = 0;             // 0 when no answer head arrived
  std::string content_type;
  std::string blocked;        // the proxy's X-Tarn-Blocked header, when it refused the call
  std::string error;          // the transport's own text when failure != none
};

HttpResult http_send(HttpCall& call);

}  // namespace tarn::backend::assistant
