#include "proxy/usage.hpp"

#include <algorithm>

#include "proxy/json_scan.hpp"

namespace tarn::proxy {

namespace {

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  const auto* o = obj.get_ptr<const nlohmann::json::object_t*>();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::int64_t int_at(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return 0;
  const double d = v->is_number_integer() ? static_cast<double>(v->get<std::int64_t>())
                   : v->is_number() ? v->get<double>() : 0.0;
  // A count is never negative, and an absurd one must not overflow the conversion.
  constexpr double kMaxCount = 1e15;
  if (!(d > 0)) return 0;
  return static_cast<std::int64_t>(d < kMaxCount ? d : kMaxCount);
}

std::string text_at(const nlohmann::json& obj, const char* key, std::string_view fallback) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::int64_t text_len(const nlohmann::json* v) {
  return v && v->is_string() ? static_cast<std::int64_t>(v->get_ref<const std::string&>().size()) : 0;
}

}  // namespace

std::size_t SseSplitter::find_event_end(std::size_t from) const {
  // An event ends at "\n\n", "\r\n\r\n" or "\r\r".
  for (std::size_t i = from; i < buffer_.size(); ++i) {
    if (buffer_[i] != '\n' && buffer_[i] != '\r') continue;
    std::size_t j = i;
    if (buffer_[j] == '\r' && j + 1 < buffer_.size() && buffer_[j + 1] == '\n') ++j;
    ++j;  // past the first line end
    if (j >= buffer_.size()) return std::string::npos;
    if (buffer_[j] == '\n') return j + 1;
    if (buffer_[j] == '\r') {
      if (j + 1 < buffer_.size() && buffer_[j + 1] == '\n') return j + 2;
      if (j + 1 == buffer_.size()) return std::string::npos;
      return j + 1;
    }
    i = j - 1;
  }
  return std::string::npos;
}

void SseSplitter::split_fields(std::string_view block, std::string& name, std::string& data) {
  bool first_data = true;
  std::size_t i = 0;
  while (i < block.size()) {
    std::size_t eol = block.find_first_of("\r\n", i);
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(i, eol - i);
    i = eol;
    if (i < block.size() && block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n') i += 2;
    else ++i;
    if (line.empty() || line.front() == ':') continue;
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
      name.assign(value);
    } else if (field == "data") {
      if (!first_data) data += '\n';
      data.append(value);
      first_data = false;
    }
  }
}

bool UsageTracker::is_usage_only_chunk(std::string_view data) {
  if (data.find("\"usage\"") == std::string_view::npos) return false;
  auto doc = nlohmann::json::parse(data, nullptr, false);
  const nlohmann::json* choices = member(doc, "choices");
  const nlohmann::json* usage = member(doc, "usage");
  return choices && choices->is_array() && choices->empty() && usage && usage->is_object();
}

// The members of a whole answer that usage capture reads; the rest (the generated text, often
// most of the answer) is skipped by the scan instead of being built into a document.
static nlohmann::json usage_members(std::string_view body, Dialect dialect) {
  ObjectScan scan = scan_object(body);
  if (!scan.ok) return nlohmann::json(nlohmann::json::value_t::discarded);
  nlohmann::json out = nlohmann::json::object();
  for (const JsonMember& m : scan.members) {
    if (!UsageTracker::reads_member(m.key, dialect)) continue;
    auto v = nlohmann::json::parse(body.substr(m.value_begin, m.value_end - m.value_begin), nullptr, false);
    if (!v.is_discarded()) out[m.key] = std::move(v);
  }
  return out;
}

bool UsageTracker::reads_member(std::string_view key, Dialect dialect) {
  return key == "model" || key == "type" || key == "usage" || key == "response" || key == "usageMetadata" ||
         key == "modelVersion" || (key == "candidates" && dialect == Dialect::google);
}

void UsageTracker::feed_body(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  auto doc = first != std::string_view::npos && body[first] == '{' ? usage_members(body, dialect_)
                                                                    : nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return;
  if (doc.is_array()) {
    // A streamed generation answered as one JSON list: usage is cumulative, the last wins.
    for (const auto& item : doc) take(item, true);
    return;
  }
  take(doc, false);
  if (any_usage_) complete_ = true;
}

void UsageTracker::feed_event(std::string_view event_name, std::string_view data) {
  if (data.empty() || data == "[DONE]") return;
  auto doc = nlohmann::json::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  if (dialect_ == Dialect::anthropic) {
    std::string type = text_at(doc, "type", event_name);
    if (type == "message_start") {
      if (const auto* msg = member(doc, "message")) {
        if (const auto* m = member(*msg, "model"); m && m->is_string()) model_ = m->get<std::string>();
        if (const auto* u = member(*msg, "usage")) take_anthropic_start(*u);
      }
    } else if (type == "message_delta") {
      if (const auto* u = member(doc, "usage"); u && u->is_object()) {
        // Counts are cumulative: the last delta holds the answer's totals. Input and cache
        // counts appear here too when the provider revises them (server tools, long inputs);
        // those replace what message_start said.
        usage_.output = int_at(*u, "output_tokens");
        if (member(*u, "input_tokens")) usage_.input = int_at(*u, "input_tokens");
        if (member(*u, "cache_creation_input_tokens")) usage_.cache_creation = int_at(*u, "cache_creation_input_tokens");
        if (member(*u, "cache_read_input_tokens")) usage_.cached_input = int_at(*u, "cache_read_input_tokens");
        any_usage_ = true;
        complete_ = true;
      }
    } else if (type == "content_block_delta") {
      if (const auto* d = member(doc, "delta")) {
        text_chars_ += text_len(member(*d, "text")) + text_len(member(*d, "thinking")) + text_len(member(*d, "partial_json"));
      }
    }
    return;
  }
  take(doc, true);
}

void UsageTracker::take(const nlohmann::json& doc, bool streamed) {
  if (!doc.is_object()) return;
  if (const auto* m = member(doc, "model"); m && m->is_string()) model_ = m->get<std::string>();
  switch (dialect_) {
    case Dialect::anthropic:
      if (const auto* u = member(doc, "usage"); u && u->is_object()) {
        take_anthropic_start(*u);
        usage_.output = int_at(*u, "output_tokens");
      }
      return;
    case Dialect::google:
      take_google(doc);
      return;
    case Dialect::openai:
      break;
  }
  // Responses API events wrap the response object; its final event carries the usage.
  std::string type = text_at(doc, "type", "");
  if (const auto* resp = member(doc, "response"); resp && resp->is_object()) {
    if (const auto* m = member(*resp, "model"); m && m->is_string()) model_ = m->get<std::string>();
    if (const auto* u = member(*resp, "usage"); u && u->is_object()) {
      take_openai_usage(*u);
      if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") complete_ = true;
    }
    return;
  }
  if (type == "response.output_text.delta" || type == "response.reasoning_summary_text.delta") {
    text_chars_ += text_len(member(doc, "delta"));
    return;
  }
  if (const auto* choices = member(doc, "choices"); choices && choices->is_array() && streamed) {
    for (const auto& c : *choices) {
      if (const auto* d = member(c, "delta")) {
        text_chars_ += text_len(member(*d, "content")) + text_len(member(*d, "reasoning_content"));
      }
    }
  }
  if (const auto* u = member(doc, "usage"); u && u->is_object()) {
    take_openai_usage(*u);
    if (streamed) complete_ = true;
  }
}

void UsageTracker::take_openai_usage(const nlohmann::json& u) {
  std::int64_t cached = 0;
  std::int64_t prompt = 0;
  if (u.contains("prompt_tokens")) {
    prompt = int_at(u, "prompt_tokens");
    usage_.output = int_at(u, "completion_tokens");
    if (const auto* d = member(u, "prompt_tokens_details")) cached = int_at(*d, "cached_tokens");
    if (cached == 0) cached = int_at(u, "prompt_cache_hit_tokens");  // some compatible providers
  } else {
    prompt = int_at(u, "input_tokens");
    usage_.output = int_at(u, "output_tokens");
    if (const auto* d = member(u, "input_tokens_details")) cached = int_at(*d, "cached_tokens");
  }
  cached = std::min(cached, prompt);
  usage_.input = prompt - cached;
  usage_.cached_input = cached;
  usage_.cache_creation = 0;
  any_usage_ = true;
}

void UsageTracker::take_anthropic_start(const nlohmann::json& u) {
  usage_.input = int_at(u, "input_tokens");
  usage_.cache_creation = int_at(u, "cache_creation_input_tokens");
  usage_.cached_input = int_at(u, "cache_read_input_tokens");
  usage_.output = std::max(usage_.output, int_at(u, "output_tokens"));
  any_usage_ = true;
}

void UsageTracker::take_google(const nlohmann::json& doc) {
  if (const auto* mv = member(doc, "modelVersion"); mv && mv->is_string()) model_ = mv->get<std::string>();
  if (const auto* cands = member(doc, "candidates"); cands && cands->is_array()) {
    for (const auto& c : *cands) {
      if (const auto* content = member(c, "content"))
        if (const auto* parts = member(*content, "parts"); parts && parts->is_array())
          for (const auto& p : *parts) text_chars_ += text_len(member(p, "text"));
    }
  }
  const auto* u = member(doc, "usageMetadata");
  if (!u || !u->is_object()) return;
  // usageMetadata is cumulative over a stream: each one replaces the last.
  std::int64_t prompt = int_at(*u, "promptTokenCount") + int_at(*u, "toolUsePromptTokenCount");
  std::int64_t cached = std::min(int_at(*u, "cachedContentTokenCount"), prompt);
  usage_.input = prompt - cached;
  usage_.cached_input = cached;
  usage_.cache_creation = 0;
  usage_.output = int_at(*u, "candidatesTokenCount") + int_at(*u, "thoughtsTokenCount");
  any_usage_ = true;
  if (const auto* cands = member(doc, "candidates"); cands && cands->is_array())
    for (const auto& c : *cands)
      if (const auto* fr = member(c, "finishReason"); fr && fr->is_string()) complete_ = true;
}

}  // namespace tarn::proxy
