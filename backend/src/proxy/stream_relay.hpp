#pragma once
// One proxied answer relayed from the provider to the client on the client connection's
// loop, without a thread of its own. The answer goes out piece by piece as it arrives (the
// next piece is read only once the last one is written, so a slow client holds the provider
// back and memory stays bounded whatever the answer's size), and usage is read as it passes;
// a client that leaves cancels the upstream call. A non-streamed answer of up to 256 KiB is
// read whole first and written in one gathered write.
#include <functional>
#include <memory>
#include <string>


#include "proxy/providers.hpp"
#include "proxy/upstream_call.hpp"
#include "proxy/usage.hpp"
#include "http/answer_writer.hpp"

namespace tarn::proxy {

struct RelayEnd {
  // No answer came back; nothing was written, the caller answers the client.
  std::function<void(UpstreamError, bool sent)> failed;
  // The answer is over (whole, cut, or cancelled): usage as seen and the upstream status.
  std::function<void(UsageTracker&, int status)> finished;
};

class Relay {
 public:
  virtual ~Relay() = default;
  // Ends the upstream call; the relay then ends as cut. Call on the writer's executor.
  virtual void cancel() = 0;
};

struct RelayOptions {
  Dialect dialect = Dialect::openai;
  bool streamed = false;
  bool drop_usage_chunk = false;  // hide the usage-only chunk of a stream whose usage the proxy asked for
};

std::shared_ptr<Relay> start_relay(std::shared_ptr<backend::AnswerWriter> writer, UpstreamPool& pool,
                                   UpstreamTimeouts timeouts, UpstreamRequest request, RelayOptions options,
                                   RelayEnd end);

// Upstream answer headers that may reach the client.
void copy_response_headers(const backend::Headers& from, backend::Response& res);
bool is_event_stream(const std::string& content_type);

}  // namespace tarn::proxy
