// Model keys, usage extraction for every API shape, and pricing.
#include <gtest/gtest.h>

#include <fstream>

#include "proxy/catalogue.hpp"
#include "proxy/cost.hpp"
#include "proxy/model_key.hpp"
#include "proxy/json_scan.hpp"
#include "proxy/request_info.hpp"
#include "proxy/usage.hpp"

namespace tarn::proxy {
namespace {

TEST(ModelKey, CatalogueAndPolicyNormalisation) {
  struct Case {
    const char* text;
    const char* catalogue;
    const char* policy;
  } cases[] = {
      {"  Models/Gemini 2.5 Flash ", "gemini-2-5-flash", "gemini-2-5-flash"},
      {"publishers/google/models/gemini-2.5-flash", "gemini-2-5-flash", "publishers/google/models/gemini-2-5-flash"},
      {"claude-3-5-sonnet-20241022", "claude-3-5-sonnet-20241022", "claude-3-5-sonnet"},
      {"gpt-4o-2024-08-06", "gpt-4o-2024-08-06", "gpt-4o"},
      {"gemini-2.5-flash-preview-05-20", "gemini-2-5-flash-preview-05-20", "gemini-2-5-flash"},
      {"gemini-exp-1206", "gemini-exp-1206", "gemini"},
      {"claude-3-7-sonnet-latest", "claude-3-7-sonnet-latest", "claude-3-7-sonnet"},
      {"gpt-4-0613", "gpt-4-0613", "gpt-4"},
      {"deepseek_v2.5", "deepseek_v2-5", "deepseek-v2-5"},
      {"mixtral-8x7b", "mixtral-8x7b", "mixtral-8x7b"},
      {"llama-3.1-405b", "llama-3-1-405b", "llama-3-1-405b"},
      {"--a  b--", "--a-b--", "a-b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalogue_key(c.text), c.catalogue) << c.text;
    EXPECT_EQ(policy_model_key(c.text), c.policy) << c.text;
  }
}

Catalogue fixture() {
  auto cat = Catalogue::load(TARN_PROXY_FIXTURES "/fixture_catalogue.json");
  EXPECT_TRUE(cat.ok()) << (cat.ok() ? "" : cat.error());
  return std::move(*cat);
}

TEST(Catalogue, FindsByIdApiIdNameAndAlias) {
  Catalogue cat = fixture();
  ASSERT_NE(cat.find("google", "models/Gemini 2.5 Flash"), nullptr);
  EXPECT_EQ(cat.find("google", "gemini-2.5-flash")->id, "gemini-2-5-flash");
  EXPECT_EQ(cat.find("openai", "GPT-TEST-2026-01-01")->id, "gpt-test");
  EXPECT_EQ(cat.find("anthropic", "claude-test-1")->id, "claude-test");
  EXPECT_EQ(cat.find("anthropic", "gpt-test"), nullptr) << "lookups are per provider";
  EXPECT_EQ(cat.find("openai", "nope"), nullptr);
  EXPECT_EQ(cat.provider_of("claude-test-1"), "anthropic");
  // Dated ids and channel names resolve as the limits resolve them.
  for (const char* dated : {"gpt-mini-2024-05-13", "gpt-mini-20240513", "gpt-mini-latest", "GPT-Mini-2024-05-13"}) {
    ASSERT_NE(cat.find("openai", dated), nullptr) << dated;
    EXPECT_EQ(cat.find("openai", dated)->id, "gpt-mini") << dated;
  }
  EXPECT_EQ(cat.find("anthropic", "gpt-mini-2024-05-13"), nullptr);
}

// A UI label that names an API model as its canonical id, listed after that model, and a
// later entry whose alias spells another entry's API id: neither may take the priced entry's
// name over.
TEST(Catalogue, ANameResolvesToItsOwnEntryBeforeAliasesAndCanonicalIds) {
  auto cat = Catalogue::from_json(nlohmann::json::parse(R"json({"models": [
    {"provider": "openai", "id": "gpt-9", "apiModelId": "gpt-9", "costPer1M": {"input": 1, "output": 4}},
    {"provider": "openai", "id": "gpt-9-thinking", "name": "GPT-9 Thinking (ChatGPT UI)", "canonicalId": "gpt-9",
     "costPer1M": null, "aliases": ["gpt-9-thinking-extended"]},
    {"provider": "openai", "id": "gpt-9-ui", "canonicalId": "gpt-9-sol", "costPer1M": null, "aliases": ["gpt-9"]},
    {"provider": "openai", "id": "gpt-9-mini", "apiModelId": "gpt-9-mini", "costPer1M": {"input": 0.1, "output": 0.4},
     "name": "gpt-9-thinking-extended"}
  ]})json"));
  ASSERT_TRUE(cat.ok()) << cat.error();
  for (const char* text : {"gpt-9", "GPT-9", "gpt-9-2030-01-01"}) {
    ASSERT_NE(cat->find("openai", text), nullptr) << text;
    EXPECT_EQ(cat->find("openai", text)->id, "gpt-9") << text;
  }
  // A canonical id that no entry lists still finds the label that points at it.
  EXPECT_EQ(cat->find("openai", "gpt-9-sol")->id, "gpt-9-ui");
  // Among aliases and names, the later entry wins, as in the pages.
  EXPECT_EQ(cat->find("openai", "gpt-9-thinking-extended")->id, "gpt-9-mini");
}

// Every API model with a price is priced under each of its own names, dated or not: the
// shipped catalogue's UI labels and aliases never shadow one.
TEST(Catalogue, EveryPricedApiModelOfTheShippedCatalogueResolvesToAPricedEntry) {
  auto cat = Catalogue::load(TARN_SHIPPED_CATALOGUE);
  ASSERT_TRUE(cat.ok()) << cat.error();
  std::ifstream in(TARN_SHIPPED_CATALOGUE);
  const auto doc = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& m : doc.at("models")) {
    const auto& p = m.value("costPer1M", nlohmann::json());
    if (!p.is_object() || !p.value("input", nlohmann::json()).is_number() || !p.value("output", nlohmann::json()).is_number())
      continue;
    const std::string provider = m.at("provider").get<std::string>();
    // Its id and API id, also as a dated snapshot when undated, and its aliases as listed.
    std::vector<std::string> texts;
    for (const auto& own : {m.at("id"), m.value("apiModelId", nlohmann::json())}) {
      if (!own.is_string()) continue;
      const std::string name = own.get<std::string>();
      texts.push_back(name);
      if (policy_model_key(name) == catalogue_key(name)) texts.push_back(name + "-2031-02-03");
    }
    for (const auto& a : m.value("aliases", nlohmann::json::array()))
      if (a.is_string()) texts.push_back(a.get<std::string>());
    {
      for (const std::string& text : texts) {
        const CatalogueModel* found = cat->find(provider, text);
        ASSERT_NE(found, nullptr) << provider << " " << text;
        EXPECT_TRUE(found->prices.input && found->prices.output)
            << provider << " " << text << " resolves to the unpriced entry " << found->id;
        // A name as listed finds its own prices (a made-up snapshot may find a newer model).
        if (text.ends_with("-2031-02-03")) continue;
        EXPECT_EQ(found->prices.input, p["input"].get<double>()) << provider << " " << text << " -> " << found->id;
        EXPECT_EQ(found->prices.output, p["output"].get<double>()) << provider << " " << text << " -> " << found->id;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 200);
}

TEST(Catalogue, RejectsUnusableFiles) {
  EXPECT_FALSE(Catalogue::load("/nonexistent/models.json").ok());
  EXPECT_FALSE(Catalogue::from_json(nlohmann::json::parse(R"({"models": []})")).ok());
  EXPECT_FALSE(Catalogue::from_json(nlohmann::json::parse(R"({"models": [{"provider": "x"}]})")).ok());
}

Usage usage_of(Dialect d, const std::string& body) {
  UsageTracker t(d);
  t.feed_body(body);
  EXPECT_TRUE(t.complete()) << body;
  return t.usage();
}

TEST(Usage, WholeAnswersOfEveryShape) {
  struct Case {
    Dialect dialect;
    const char* body;
    Usage want;
  } cases[] = {
      {Dialect::openai,
       R"({"model":"gpt-test","choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}}})",
       {70, 20, 30, 0}},
      {Dialect::openai,  // Responses API
       R"({"object":"response","usage":{"input_tokens":50,"output_tokens":7,"input_tokens_details":{"cached_tokens":10}}})",
       {40, 7, 10, 0}},
      {Dialect::openai,  // a compatible provider's cache-hit field
       R"({"usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_cache_hit_tokens":60,"prompt_cache_miss_tokens":40}})",
       {40, 5, 60, 0}},
      {Dialect::anthropic,
       R"({"type":"message","usage":{"input_tokens":12,"cache_creation_input_tokens":100,"cache_read_input_tokens":200,"output_tokens":9}})",
       {12, 9, 200, 100}},
      {Dialect::google,
       R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":80,"cachedContentTokenCount":20,"candidatesTokenCount":10,"thoughtsTokenCount":5}})",
       {60, 15, 20, 0}},
      {Dialect::openai,  // nonsense counts are clamped, never negative or overflowing
       R"({"usage":{"prompt_tokens":1e300,"completion_tokens":-5}})",
       {1'000'000'000'000'000, 0, 0, 0}},
      {Dialect::google,  // streamGenerateContent without SSE answers a JSON list; the last usage is the total
       R"([{"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":1}},{"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":30}}])",
       {8, 30, 0, 0}},
  };
  for (const Case& c : cases) {
    Usage u = usage_of(c.dialect, c.body);
    EXPECT_EQ(u.input, c.want.input) << c.body;
    EXPECT_EQ(u.output, c.want.output) << c.body;
    EXPECT_EQ(u.cached_input, c.want.cached_input) << c.body;
    EXPECT_EQ(u.cache_creation, c.want.cache_creation) << c.body;
  }
}

// Feeds a stream in awkward pieces (split inside events and line ends) and returns the tracker.
UsageTracker stream_of(Dialect d, const std::string& sse, std::size_t piece) {
  UsageTracker t(d);
  SseSplitter split;
  for (std::size_t i = 0; i < sse.size(); i += piece)
    split.feed(std::string_view(sse).substr(i, piece),
               [&](std::string_view n, std::string_view data, std::string_view) { t.feed_event(n, data); });
  return t;
}

TEST(Usage, StreamsOfEveryShapeInAnyChunking) {
  const std::string openai =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":2}}\n\n"
      "data: [DONE]\n\n";
  const std::string responses =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi\"}\n\n"
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":9,\"output_tokens\":4}}}\n\n";
  const std::string anthropic =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-test-1\",\"usage\":{\"input_tokens\":10,\"cache_creation_input_tokens\":5,\"cache_read_input_tokens\":7,\"output_tokens\":1}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"abc\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":15}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":40}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  // The final delta revises input and cache counts (server tools): its totals win.
  const std::string anthropic_revised =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"cache_creation_input_tokens\":5,\"cache_read_input_tokens\":7,\"output_tokens\":1}}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":15}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"input_tokens\":310,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":900,\"output_tokens\":60}}\n\n";
  const std::string google =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}],\"usageMetadata\":{\"promptTokenCount\":6,\"candidatesTokenCount\":1}}\r\n\r\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\"}]},\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":6,\"candidatesTokenCount\":12}}\r\n\r\n";
  struct Case {
    Dialect dialect;
    const std::string* sse;
    Usage want;
  } cases[] = {
      {Dialect::openai, &openai, {11, 2, 0, 0}},
      {Dialect::openai, &responses, {9, 4, 0, 0}},
      // output is the last cumulative delta (40), never the sum (55)
      {Dialect::anthropic, &anthropic, {10, 40, 7, 5}},
      {Dialect::anthropic, &anthropic_revised, {310, 60, 900, 0}},
      {Dialect::google, &google, {6, 12, 0, 0}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.sse->size()}) {
      UsageTracker t = stream_of(c.dialect, *c.sse, piece);
      EXPECT_TRUE(t.complete()) << *c.sse;
      EXPECT_EQ(t.usage().input, c.want.input) << piece << *c.sse;
      EXPECT_EQ(t.usage().output, c.want.output) << piece << *c.sse;
      EXPECT_EQ(t.usage().cached_input, c.want.cached_input) << piece;
      EXPECT_EQ(t.usage().cache_creation, c.want.cache_creation) << piece;
    }
  }
}

TEST(Usage, MutatedStreamsAndBodiesNeverBreakCapture) {
  const std::string seed =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10}}}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n\r\n"
      "data: {\"candidates\":[{\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":6}}\n\n";
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  const char alphabet[] = "{}[]\":,\r\n 0123456789-e.data:event";
  for (int round = 0; round < 1000; ++round) {
    std::string text = seed;
    for (int m = 0; m < 1 + static_cast<int>(next() % 8); ++m) {
      std::size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + next() % 4); break;
        default: text.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
      }
      if (text.empty()) text = "x";
    }
    for (Dialect d : {Dialect::openai, Dialect::anthropic, Dialect::google}) {
      UsageTracker streamed = stream_of(d, text, 1 + next() % 16);
      UsageTracker whole(d);
      whole.feed_body(text);
      for (const UsageTracker* t : {&streamed, &whole}) {
        EXPECT_GE(t->usage().input, 0);
        EXPECT_GE(t->usage().output, 0);
        EXPECT_GE(t->usage().cached_input, 0);
        EXPECT_GE(t->text_chars(), 0);
      }
    }
    (void)read_request(Dialect::openai, "/chat/completions", "", text);
    (void)UsageTracker::is_usage_only_chunk(text);
  }
}

TEST(Usage, StreamCutBeforeFinalUsageIsIncomplete) {
  UsageTracker openai = stream_of(Dialect::openai, "data: {\"choices\":[{\"delta\":{\"content\":\"12345678\"}}]}\n\n", 3);
  EXPECT_FALSE(openai.complete());
  EXPECT_EQ(openai.text_chars(), 8);
  UsageTracker anthropic = stream_of(
      Dialect::anthropic,
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n", 5);
  EXPECT_FALSE(anthropic.complete());
  EXPECT_TRUE(anthropic.any_usage());
  EXPECT_EQ(anthropic.usage().input, 10);
}

TEST(Usage, RecognisesTheUsageOnlyChunk) {
  EXPECT_TRUE(UsageTracker::is_usage_only_chunk(R"({"choices":[],"usage":{"prompt_tokens":1}})"));
  EXPECT_FALSE(UsageTracker::is_usage_only_chunk(R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":1}})"));
  EXPECT_FALSE(UsageTracker::is_usage_only_chunk(R"({"choices":[],"usage":null})"));
}

TEST(Cost, PricesEveryTokenClassAndKeepsUnknownsUnknown) {
  Catalogue cat = fixture();
  struct Case {
    const char* provider;
    const char* model;
    Usage usage;
    std::optional<double> usd;
    bool partial;
  } cases[] = {
      {"openai", "gpt-test", {1'000'000, 1'000'000, 0, 0}, 10.0, false},
      {"openai", "gpt-test", {0, 0, 2'000'000, 0}, 1.0, false},                 // cached input at its own price
      {"anthropic", "claude-test-1", {0, 0, 1'000'000, 1'000'000}, 4.05, false},  // cache read + cache write
      {"openai", "gpt-mini", {1'000'000, 0, 1'000'000, 0}, 0.2, true},           // no cached price: a floor
      {"openai", "gpt-unpriced", {10, 10, 0, 0}, std::nullopt, false},             // listed, no price: unknown
      {"openai", "gpt-mini", {0, 0, 1'000'000, 0}, std::nullopt, false},           // only unpriced tokens: unknown
      {"openai", "not-in-catalogue", {10, 10, 0, 0}, std::nullopt, false},         // unknown, never zero
  };
  for (const Case& c : cases) {
    Cost cost = price_usage(c.usage, cat.find(c.provider, c.model));
    ASSERT_EQ(cost.usd.has_value(), c.usd.has_value()) << c.model;
    if (c.usd) {
      EXPECT_NEAR(*cost.usd, *c.usd, 1e-9) << c.model;
    }
    EXPECT_EQ(cost.partial, c.partial) << c.model;
  }
}

TEST(Cost, SettlesEveryKindOfAnswer) {
  Catalogue cat = fixture();
  const CatalogueModel* gpt = cat.find("openai", "gpt-test");
  auto facts = [](int status, bool generative, bool read_only) {
    AnswerFacts f;
    f.status = status;
    f.generative = generative;
    f.read_only = read_only;
    f.input_estimate = 100;
    return f;
  };
  struct Case {
    const char* name;
    AnswerFacts f;
    std::optional<double> usd;
    bool estimated;
    std::int64_t input, output;
  } cases[] = {
      {"upstream refusal costs nothing", facts(429, true, false), 0.0, false, 0, 0},
      {"a listing costs nothing", facts(200, false, true), 0.0, false, 0, 0},
      {"an unreadable billed call is unknown", facts(200, false, false), std::nullopt, false, 0, 0},
      {"a generation without usage is estimated", facts(200, true, false), 100 * 2e-6, true, 100, 0},
      {"an answer lost after sending is unknown", [&] { auto f = facts(502, true, false); f.answer_lost = true; return f; }(),
       std::nullopt, true, 0, 0},
      {"a cut stream keeps what it saw", [&] {
         auto f = facts(200, true, false);
         f.seen = {40, 2, 0, 0};
         f.any_usage = true;
         f.text_chars = 400;
         return f;
       }(), 40 * 2e-6 + 100 * 8e-6, true, 40, 100},
      {"a complete answer is exact", [&] {
         auto f = facts(200, true, false);
         f.seen = {10, 20, 0, 0};
         f.any_usage = f.usage_complete = true;
         f.text_chars = 4000;
         return f;
       }(), 10 * 2e-6 + 20 * 8e-6, false, 10, 20},
  };
  for (const Case& c : cases) {
    Settlement s = settle_answer(c.f, gpt);
    ASSERT_EQ(s.cost.usd.has_value(), c.usd.has_value()) << c.name;
    if (c.usd) {
      EXPECT_NEAR(*s.cost.usd, *c.usd, 1e-12) << c.name;
    }
    EXPECT_EQ(s.estimated, c.estimated) << c.name;
    EXPECT_EQ(s.usage.input, c.input) << c.name;
    EXPECT_EQ(s.usage.output, c.output) << c.name;
  }
}

TEST(RequestInfo, ReadsModelStreamAndCapsPerDialect) {
  RequestInfo a = read_request(Dialect::openai, "/chat/completions", "",
                               R"({"model":"gpt-test","stream":true,"max_completion_tokens":50})");
  EXPECT_EQ(a.model, "gpt-test");
  EXPECT_TRUE(a.stream);
  EXPECT_EQ(a.max_output, 50);
  EXPECT_TRUE(should_add_stream_usage("openai", "/chat/completions", a));
  EXPECT_FALSE(should_add_stream_usage("mistral", "/chat/completions", a));
  RequestInfo asked = read_request(Dialect::openai, "/chat/completions", "",
                                   R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_FALSE(should_add_stream_usage("openai", "/chat/completions", asked));

  RequestInfo g = read_request(Dialect::google, "/v1beta/models/gemini-2.5-flash:streamGenerateContent", "alt=sse",
                               R"({"generationConfig":{"maxOutputTokens":64}})");
  EXPECT_EQ(g.model, "gemini-2.5-flash");
  EXPECT_TRUE(g.stream);
  EXPECT_EQ(g.max_output, 64);
  EXPECT_EQ(replace_path_model("/v1beta/models/gemini-2.5-flash:generateContent", "gemini-x"),
            "/v1beta/models/gemini-x:generateContent");

  auto injected = nlohmann::json::parse(add_stream_usage(R"({"model":"m","stream":true,"stream_options":{"x":1}})"));
  EXPECT_EQ(injected["stream_options"], nlohmann::json::parse(R"({"x":1,"include_usage":true})"));
  EXPECT_EQ(nlohmann::json::parse(replace_body_model(R"({"model":"a","n":1})", "b")),
            nlohmann::json::parse(R"({"model":"b","n":1})"));
  EXPECT_TRUE(add_stream_usage("not json").empty());
}

}  // namespace
}  // namespace tarn::proxy

namespace tarn::proxy {
namespace {

TEST(RequestInfo, OnlyGenerationsAreBilledEndpoints) {
  struct Case {
    Dialect dialect;
    const char* method;
    const char* rest;
    Endpoint want;
  } cases[] = {
      {Dialect::anthropic, "POST", "/v1/messages/count_tokens", Endpoint::token_count},
      {Dialect::anthropic, "POST", "/v1/messages", Endpoint::generation},
      {Dialect::openai, "POST", "/responses/input_tokens", Endpoint::token_count},
      {Dialect::openai, "POST", "/responses", Endpoint::generation},
      {Dialect::google, "POST", "/v1beta/models/gemini-2.5-flash:countTokens", Endpoint::token_count},
      {Dialect::google, "POST", "/v1beta/models/gemini-2.5-flash:streamGenerateContent", Endpoint::generation},
      {Dialect::google, "GET", "/v1beta/models", Endpoint::model_list},
      {Dialect::google, "GET", "/v1beta/models/gemini-2.5-flash", Endpoint::model_list},
      {Dialect::anthropic, "GET", "/v1/models/claude-test-1/", Endpoint::model_list},
      {Dialect::openai, "GET", "/models", Endpoint::model_list},
      {Dialect::openai, "POST", "/models", Endpoint::generation},
      {Dialect::openai, "GET", "/files/abc", Endpoint::generation},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_endpoint(c.dialect, c.method, c.rest), c.want) << c.method << " " << c.rest;
}

TEST(RequestInfo, BodiesAreEditedAsTextKeepingEverythingElse) {
  struct Case {
    const char* body;
    const char* with_usage;  // "" when the body cannot be edited
  } cases[] = {
      {R"({"model":"m","stream":true})", R"({"stream_options":{"include_usage":true},"model":"m","stream":true})"},
      {R"({})", R"({"stream_options":{"include_usage":true}})"},
      {R"( {"stream_options":{} ,"n":1.50} )", R"( {"stream_options":{"include_usage":true} ,"n":1.50} )"},
      {R"({"stream_options":{"include_usage":false,"x":1}})", R"({"stream_options":{"include_usage":true,"x":1}})"},
      {R"({"stream_options":null})", R"({"stream_options":{"include_usage":true}})"},
      {R"({"s":"}\"{","stream_options":{"a":[1,{"b":2}]}})", R"({"s":"}\"{","stream_options":{"include_usage":true,"a":[1,{"b":2}]}})"},
      {R"({"a":1} x)", ""},
      {R"({"a":[1})", ""},
      {R"([1,2])", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(add_stream_usage(c.body), c.with_usage) << c.body;

  EXPECT_EQ(replace_body_model(R"({"model":"a","messages":[{"model":"keep"}],"model" : "dup"})", "b\"c"),
            R"({"model":"b\"c","messages":[{"model":"keep"}],"model" : "b\"c"})");
  EXPECT_EQ(replace_body_model(R"({"n":1})", "b"), R"({"model":"b","n":1})");
  // An escaped key names the same member a JSON reader sees.
  EXPECT_EQ(read_request(Dialect::openai, "/chat/completions", "", R"({"mod\u0065l":"gpt-x"})").model, "gpt-x");
  EXPECT_EQ(read_request(Dialect::openai, "/chat/completions", "", R"({"model":"a","model":"b"})").model, "b");
}

TEST(RequestInfo, DeepNestingIsBoundedOnEveryPath) {
  const std::string deep = R"({"model":"m","stream":true,"x":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  RequestInfo info = read_request(Dialect::openai, "/chat/completions", "", deep);
  EXPECT_TRUE(info.too_deep);
  EXPECT_FALSE(info.json_body);
  EXPECT_TRUE(add_stream_usage(deep).empty());
  EXPECT_TRUE(replace_body_model(deep, "b").empty());
  const std::string fits = R"({"x":)" + std::string(kMaxBodyNesting - 1, '[') + std::string(kMaxBodyNesting - 1, ']') + "}";
  EXPECT_FALSE(read_request(Dialect::openai, "/chat/completions", "", fits).too_deep);
  EXPECT_TRUE(read_request(Dialect::openai, "/chat/completions", "", fits + " ").json_body);
  const std::string over = R"({"x":)" + std::string(kMaxBodyNesting, '[') + std::string(kMaxBodyNesting, ']') + "}";
  EXPECT_TRUE(read_request(Dialect::openai, "/chat/completions", "", over).too_deep);
}

}  // namespace
}  // namespace tarn::proxy
