#pragma once
// A WebSocket relayed between a client and its provider on the client connection's loop. The
// provider's handshake comes first: only once it has switched protocols is the client's
// socket taken and its handshake answered, so a provider that declines is an ordinary answer.
// Then each message the client sends is put to `admit` before it goes on (as it was, rewritten,
// or a refusal text sent back instead), and each message the provider sends is shown to `seen`
// on its way. Messages are decided one at a time and keep their order even when a decision
// takes a while; the provider's messages go on meanwhile. Compression is never negotiated, so
// every message can be read as sent.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer_writer.hpp"
#include "proxy/stream_relay.hpp"
#include "proxy/upstream_call.hpp"

namespace tarn::proxy {

// What becomes of a client's message: `text` goes to the provider, or to the client instead.
struct WsVerdict {
  bool forward = true;
  std::string text;
};

struct WsRelayHooks {
  // A client text message. `decided` must be called once, on the relay's executor (at once or
  // later); after the relay has closed it does nothing.
  std::function<void(std::string message, std::function<void(WsVerdict)> decided)> admit;
  // A provider text message, before it is written to the client.
  std::function<void(std::string_view message)> seen;
  // The provider declined the handshake (its answer went to the client) or could not be reached.
  std::function<void(UpstreamError error, int status)> declined;
  // The relay is over, both sides closed; called once, after an accepted handshake.
  std::function<void()> closed;
};

// `request` is the provider's handshake request (its target, and the client's headers already
// filtered; the relay adds its own WebSocket handshake headers).
// Relay::cancel() closes both sides (call it on the writer's executor).
std::shared_ptr<Relay> start_ws_relay(std::shared_ptr<backend::AnswerWriter> writer, UpstreamPool& pool,
                                      UpstreamTimeouts timeouts, UpstreamRequest request, WsRelayHooks hooks);

}  // namespace tarn::proxy
