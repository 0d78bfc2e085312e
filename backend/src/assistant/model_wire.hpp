#pragma once
// The request and answer shapes of the model APIs the assistant speaks, with no I/O: a request
// body per wire, and a decoder that takes the answer as it streams in (server-sent events,
// newline-delimited JSON, or one JSON document for a server that ignored "stream").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn::backend::assistant {

enum class Wire { openai_chat, ollama_chat, anthropic_messages, google_generate };

struct ModelPrompt {
  std::string system;
  std::string user;
  std::string model;
  int max_tokens = 900;
};

// The JSON body for `wire`; streamed when `stream` (Google streams by URL, not by body).
std::string request_body(Wire wire, const ModelPrompt& prompt, bool stream);

struct ModelUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
};

class AnswerDecoder {
 public:
  AnswerDecoder(Wire wire, std::string content_type);

  // Feeds raw answer bytes; returns true when this call added answer text.
  bool feed(std::string_view bytes);
  // Ends the answer; a whole JSON document is decoded here. nullopt when fine, else what was
  // wrong with the answer's shape.
  std::optional<std::string> finish();

  const std::string& text() const { return text_; }
  const ModelUsage& usage() const { return usage_; }
  const std::string& served_model() const { return served_model_; }
  // An error the model server put inside a 200 answer (an "error" object or event).
  const std::string& inline_error() const { return inline_error_; }

 private:
  enum class Framing { sse, ndjson, whole };
  void line(std::string_view l);
  bool event(const nlohmann::json& j);  // one streamed object; true when it added text
  void whole(const nlohmann::json& j);

  Wire wire_;
  Framing framing_;
  std::string pending_;  // an incomplete line, or the whole body
  std::string text_;
  std::string served_model_;
  std::string inline_error_;
  ModelUsage usage_;
  bool added_ = false;
  int unreadable_ = 0;   // streamed lines that were not JSON
  int objects_ = 0;      // streamed objects read
};

// The provider's own error text from an error answer body (bounded), else a generic text.
std::string error_text_from_body(std::string_view body);

}  // namespace tarn::backend::assistant
