#pragma once
// Token usage as each provider dialect reports it, from a whole JSON answer or from the
// server-sent events of a stream, fed chunk by chunk as they pass through.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/providers.hpp"

namespace tarn::proxy {

// input excludes cached and cache-creation tokens, so each class is priced once.
struct Usage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cached_input = 0;
  std::int64_t cache_creation = 0;
  std::int64_t total() const { return input + output + cached_input + cache_creation; }
};

// Splits a byte stream into server-sent events; an event is complete at a blank line.
class SseSplitter {
 public:
  // Appends bytes; calls on_event(event_name, data, raw_event_bytes) for each complete event.
  template <typename F>
  void feed(std::string_view bytes, F&& on_event) {
    buffer_.append(bytes);
    std::size_t start = 0;
    while (true) {
      std::size_t end = find_event_end(start);
      if (end == std::string::npos) break;
      std::string_view raw = std::string_view(buffer_).substr(start, end - start);
      std::string name, data;
      split_fields(raw, name, data);
      on_event(std::string_view(name), std::string_view(data), raw);
      start = end;
    }
    buffer_.erase(0, start);
  }
  // Bytes of an unfinished event (a stream cut mid-event).
  const std::string& pending() const { return buffer_; }

 private:
  std::size_t find_event_end(std::size_t from) const;  // index just past the blank line
  static void split_fields(std::string_view block, std::string& name, std::string& data);
  std::string buffer_;
};

class UsageTracker {
 public:
  explicit UsageTracker(Dialect dialect) : dialect_(dialect) {}

  // A whole (non-streamed) answer body.
  void feed_body(std::string_view body);
  // One server-sent event's data (already split).
  void feed_event(std::string_view event_name, std::string_view data);

  // True once the answer's final usage was seen; otherwise the figures are an estimate.
  bool complete() const { return complete_; }
  bool any_usage() const { return any_usage_; }
  const Usage& usage() const { return usage_; }
  // Characters of generated text seen in a stream, used to estimate output without usage.
  std::int64_t text_chars() const { return text_chars_; }
  const std::string& reported_model() const { return model_; }
  // True for an OpenAI-style chunk that carries only usage (empty "choices").
  static bool is_usage_only_chunk(std::string_view data);
  // The top-level members of a whole answer that feed_body reads; the rest can be skipped.
  static bool reads_member(std::string_view key, Dialect dialect);

 private:
  void take(const nlohmann::json& doc, bool streamed);
  void take_openai_usage(const nlohmann::json& u);
  void take_anthropic_start(const nlohmann::json& u);
  void take_google(const nlohmann::json& doc);

  Dialect dialect_;
  Usage usage_;
  bool complete_ = false;
  bool any_usage_ = false;
  std::int64_t text_chars_ = 0;
  std::string model_;
};

}  // namespace tarn::proxy
