#pragma once
// What the proxy reads from a client request before forwarding it, and the two rewrites it
// may make (the model, for a reroute; stream usage, for capture).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/providers.hpp"

namespace tarn::proxy {

// What a call does, as far as spend is concerned: only a generation is billed; counting the
// tokens of an input and listing or describing models cost nothing.
enum class Endpoint { generation, token_count, model_list };

struct RequestInfo {
  Endpoint endpoint = Endpoint::generation;
  std::string model;                        // empty when the request names none
  bool stream = false;
  std::optional<std::int64_t> max_output;   // the request's own output cap
  std::int64_t input_estimate = 0;          // tokens, from the body size
  bool json_body = false;
  bool wants_stream_usage = false;          // OpenAI-style stream that already asks for usage
  bool too_deep = false;                    // JSON nested past kMaxBodyNesting: refused
};

// `rest` is the path after the mount ("/chat/completions", "/v1beta/models/x:generateContent").
RequestInfo read_request(Dialect dialect, std::string_view rest, std::string_view query, std::string_view body);

// Anthropic "/v1/messages/count_tokens", Google "...:countTokens", OpenAI
// "/responses/input_tokens" count; a GET of "models" or "models/<id>" lists.
Endpoint classify_endpoint(Dialect dialect, std::string_view method, std::string_view rest);

// True for an Upgrade header that asks for a WebSocket ("websocket", any case, maybe in a list).
bool asks_for_websocket(std::string_view upgrade_header);

// True when the call is free: never reserved against a budget, recorded at no cost.
inline bool free_endpoint(Endpoint e) { return e != Endpoint::generation; }

// True when an OpenAI-style streamed completion should get stream_options.include_usage added.
bool should_add_stream_usage(std::string_view provider, std::string_view rest, const RequestInfo& info);

// Body with "stream_options": {"include_usage": true} merged in; empty on failure.
std::string add_stream_usage(std::string_view body);
// Body with "model" replaced; empty on failure.
std::string replace_body_model(std::string_view body, const std::string& model);
// Google path with the model segment replaced ("/v1beta/models/<m>:<method>").
std::string replace_path_model(std::string_view rest, const std::string& model);

}  // namespace tarn::proxy
