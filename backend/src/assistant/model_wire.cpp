#include "assistant/model_wire.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace tarn::backend::assistant {

using nlohmann::json;

namespace {

std::optional<std::int64_t> count(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string text_of_parts(const json& parts) {
  std::string out;
  if (!parts.is_array()) return out;
  for (const json& p : parts)
    if (p.is_object() && p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
  return out;
}

std::string error_of(const json& j) {
  if (!j.is_object() || !j.contains("error")) return {};
  const json& e = j["error"];
  if (e.is_string()) return e.get<std::string>().substr(0, 300);
  if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>().substr(0, 300);
  return "the model server reported an error";
}

}  // namespace

std::string request_body(Wire wire, const ModelPrompt& p, bool stream) {
  json body;
  switch (wire) {
    case Wire::openai_chat:
      body = {{"model", p.model},
              {"messages", json::array({{{"role", "system"}, {"content", p.system}}, {{"role", "user"}, {"content", p.user}}})},
              {"max_tokens", p.max_tokens},
              {"stream", stream}};
      if (stream) body["stream_options"] = {{"include_usage", true}};
      break;
    case Wire::ollama_chat:
      body = {{"model", p.model},
              {"messages", json::array({{{"role", "system"}, {"content", p.system}}, {{"role", "user"}, {"content", p.user}}})},
              {"stream", stream},
              {"options", {{"num_predict", p.max_tokens}}}};
      break;
    case Wire::anthropic_messages:
      body = {{"model", p.model},
              {"system", p.system},
              {"messages", json::array({{{"role", "user"}, {"content", p.user}}})},
              {"max_tokens", p.max_tokens},
              {"stream", stream}};
      break;
    case Wire::google_generate:
      body = {{"systemInstruction", {{"parts", json::array({{{"text", p.system}}})}}},
              {"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", p.user}}})}}})},
              {"generationConfig", {{"maxOutputTokens", p.max_tokens}}}};
      break;
  }
  return body.dump();
}

AnswerDecoder::AnswerDecoder(Wire wire, std::string content_type) : wire_(wire) {
  content_type = text::ascii_lower(content_type);
  if (content_type.find("text/event-stream") != std::string::npos) framing_ = Framing::sse;
  else if (content_type.find("ndjson") != std::string::npos) framing_ = Framing::ndjson;
  else framing_ = Framing::whole;
}

bool AnswerDecoder::feed(std::string_view bytes) {
  added_ = false;
  pending_.append(bytes);
  if (framing_ == Framing::whole) return false;
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
    line(std::string_view(pending_).substr(start, nl - start));
  pending_.erase(0, start);
  return added_;
}

void AnswerDecoder::line(std::string_view raw) {
  std::string l = text::trim_space(raw);
  if (l.empty()) return;
  if (framing_ == Framing::sse) {
    if (!l.starts_with("data:")) return;  // event names, ids and comments carry no text
    l = text::trim_space(std::string_view(l).substr(5));
    if (l == "[DONE]") return;
  }
  json j = json::parse(l, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ++unreadable_;
    return;
  }
  ++objects_;
  if (event(j)) added_ = true;
}

bool AnswerDecoder::event(const json& j) {
  if (std::string e = error_of(j); !e.empty()) {
    inline_error_ = e;
    return false;
  }
  if (j.contains("model") && j["model"].is_string()) served_model_ = j["model"].get<std::string>();
  std::string piece;
  switch (wire_) {
    case Wire::openai_chat:
      if (j.contains("choices") && j["choices"].is_array() && !j["choices"].empty()) {
        const json& c = j["choices"][0];
        if (c.contains("delta") && c["delta"].is_object() && c["delta"].contains("content") && c["delta"]["content"].is_string())
          piece = c["delta"]["content"].get<std::string>();
        else if (c.contains("message") && c["message"].is_object() && c["message"].contains("content") &&
                 c["message"]["content"].is_string())
          piece = c["message"]["content"].get<std::string>();
      }
      if (j.contains("usage") && j["usage"].is_object()) {
        usage_.input_tokens = count(j["usage"], "prompt_tokens");
        usage_.output_tokens = count(j["usage"], "completion_tokens");
      }
      break;
    case Wire::ollama_chat:
      if (j.contains("message") && j["message"].is_object() && j["message"].contains("content") && j["message"]["content"].is_string())
        piece = j["message"]["content"].get<std::string>();
      else if (j.contains("response") && j["response"].is_string())
        piece = j["response"].get<std::string>();
      if (j.value("done", false)) {
        usage_.input_tokens = count(j, "prompt_eval_count");
        usage_.output_tokens = count(j, "eval_count");
      }
      break;
    case Wire::anthropic_messages: {
      const std::string type = j.value("type", "");
      if (type == "content_block_delta" && j.contains("delta") && j["delta"].is_object() && j["delta"].contains("text") &&
          j["delta"]["text"].is_string())
        piece = j["delta"]["text"].get<std::string>();
      else if (type == "message_start" && j.contains("message") && j["message"].is_object()) {
        const json& m = j["message"];
        if (m.contains("model") && m["model"].is_string()) served_model_ = m["model"].get<std::string>();
        if (m.contains("usage")) usage_.input_tokens = count(m["usage"], "input_tokens");
      } else if (type == "message_delta" && j.contains("usage")) {
        usage_.output_tokens = count(j["usage"], "output_tokens");
      } else if (type == "message" || j.contains("content")) {
        piece = text_of_parts(j.value("content", json::array()));
        if (j.contains("usage")) {
          usage_.input_tokens = count(j["usage"], "input_tokens");
          usage_.output_tokens = count(j["usage"], "output_tokens");
        }
      }
      break;
    }
    case Wire::google_generate:
      if (j.contains("candidates") && j["candidates"].is_array() && !j["candidates"].empty()) {
        const json& c = j["candidates"][0];
        if (c.contains("content") && c["content"].is_object()) piece = text_of_parts(c["content"].value("parts", json::array()));
      }
      if (j.contains("usageMetadata") && j["usageMetadata"].is_object()) {
        usage_.input_tokens = count(j["usageMetadata"], "promptTokenCount");
        usage_.output_tokens = count(j["usageMetadata"], "candidatesTokenCount");
      }
      if (j.contains("modelVersion") && j["modelVersion"].is_string()) served_model_ = j["modelVersion"].get<std::string>();
      break;
  }
  text_ += piece;
  return !piece.empty();
}

void AnswerDecoder::whole(const json& j) {
  if (std::string e = error_of(j); !e.empty()) {
    inline_error_ = e;
    return;
  }
  ++objects_;
  event(j);
}

std::optional<std::string> AnswerDecoder::finish() {
  if (framing_ == Framing::whole) {
    std::string body = text::trim_space(pending_);
    pending_.clear();
    if (body.empty()) return "the answer was empty";
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) {
      // A server may stream lines under a plain JSON type; read it line by line before giving up.
      framing_ = body.starts_with("data:") ? Framing::sse : Framing::ndjson;
      feed(body + "\n");
      if (objects_ == 0) return "the answer was not JSON";
    } else if (!j.is_object()) {
      return "the answer was JSON but not an object";
    } else {
      whole(j);
    }
  } else if (!pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    line(rest);
  }
  if (!inline_error_.empty()) return std::nullopt;
  if (objects_ == 0) return unreadable_ > 0 ? "the streamed answer held no readable JSON" : "the answer was empty";
  return std::nullopt;
}

std::string error_text_from_body(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (std::string e = error_of(j); !e.empty()) return e;
  if (j.is_object() && j.contains("detail") && j["detail"].is_string()) return j["detail"].get<std::string>().substr(0, 300);
  return {};
}

}  // namespace tarn::backend::assistant
