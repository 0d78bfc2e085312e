#pragma once
// A WebSocket relayed between a client and its provider on the client connection's loop. The
// provider's handshake comes first: only once it has switched protocols is the client's
// socket taken and its handshake answered, so a provider that declines is an ordinary answer.
// Then each message the client sends is put to `admit` before it goes on (a refusal text is
// sent back instead), and each message the provider sends is shown to `seen` on its way.
// Compression is never negotiated, so every message can be read as sent.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer_writer.hpp"
#include "proxy/stream_relay.hpp"
#include "proxy/upstream_call.hpp"

namespace tarn::proxy {

struct WsRelayHooks {
  // A client text message: nullopt forwards it, a text is sent to the client instead.
  std::function<std::optional<std::string>(std::string_view message)> admit;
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
